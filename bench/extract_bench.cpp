// Times the pipeline's unpacking (extract::extract_zip into the row's folder inside the partial
// folder, the move into the order's folder, then the sync that puts it on the disk before the
// row says "done") against `unzip -q -o` followed by `sync` (the same promise) on archives of
// 1 GiB of content: one stored, one whose every entry is deflate over compressible content, each
// once as 1,000 photo-sized files and once as 10,000 files of about 100 KiB (the cost per file).
// Each tool unpacks into an empty folder on the same disk; one warm-up, then the median of the
// runs, the two tools taking turns.
//
// Usage: extract_bench [folder] [runs]   (default folder /var/tmp/nk-extract-bench-1gib, 3 runs)
//        extract_bench folder runs NAME [threads]   (the unpacking alone, for a profiler)
// The folder must be on disk, not tmpfs. The archives are kept there between runs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "download/extract.hpp"
#include "download/placing.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr int kCounts[] = {1000, 10000};
constexpr char const* kCacheKey = "v2 1 GiB as 1000 and as 10000 files";

[[noreturn]] void die(std::string const& what) {
    std::fprintf(stderr, "extract_bench: %s\n", what.c_str());
    std::exit(1);
}

void run(std::string const& command) {
    if (std::system(command.c_str()) != 0) die("failed: " + command);
}

std::string output_of(std::string const& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) die("failed: " + command);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) die("failed: " + command);
    return out;
}

struct Rng {
    std::uint64_t x;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

// A camera file: no redundancy at all.
void fill_photo(std::string& buf, Rng& rng) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
        std::uint64_t const v = rng.next();
        std::copy_n(reinterpret_cast<char const*>(&v), 8, buf.data() + i);
    }
}

// Compressible content (deflate takes it to roughly a third): words of a small vocabulary.
void fill_text(std::string& buf, Rng& rng, std::vector<std::string> const& words) {
    std::size_t i = 0;
    while (i < buf.size()) {
        std::string const& w = words[rng.next() % words.size()];
        std::size_t const n = std::min(w.size(), buf.size() - i);
        std::copy_n(w.data(), n, buf.data() + i);
        i += n;
    }
}

void make_archive(fs::path const& dir, std::string const& name, bool compressible, int files) {
    fs::path const zip = dir / (name + ".zip");
    if (fs::exists(zip)) return;
    fmt::print("making {} ...\n", zip.string());
    std::fflush(stdout);
    fs::path const src = dir / ("src-" + name);
    fs::remove_all(src);
    fs::create_directories(src / "zdjecia");
    Rng rng{compressible ? 77U : 11U};
    std::vector<std::string> words;
    for (int w = 0; w < 4000; ++w) {
        std::string word(3 + rng.next() % 9, ' ');
        for (char& c : word) c = static_cast<char>('a' + rng.next() % 26);
        words.push_back(word + (rng.next() % 8 == 0 ? ".\n" : " "));
    }
    std::string buf(kTotal / static_cast<std::size_t>(files), '\0');
    for (int f = 0; f < files; ++f) {
        compressible ? fill_text(buf, rng, words) : fill_photo(buf, rng);
        std::ofstream out(src / "zdjecia" / fmt::format("IMG_{:05}.jpg", f), std::ios::binary);
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (!out) die("cannot write the sources");
    }
    // Info-ZIP, as a photo lab's tools would make it; -0 stores, -6 deflates every entry.
    run(fmt::format("cd '{}' && zip -q -r {} '{}.part.zip' zdjecia", src.string(),
                    compressible ? "-6" : "-0", (dir / name).string()));
    fs::remove_all(src);
    fs::rename(dir / (name + ".part.zip"), zip);
}

// Every file entry uses the expected method (zipinfo's short listing names it).
void check_methods(fs::path const& zip, std::string const& method, int files_expected) {
    std::string const listing = output_of(fmt::format("zipinfo '{}'", zip.string()));
    int files = 0;
    int matching = 0;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t const end = std::min(listing.find('\n', start), listing.size());
        std::string const line = listing.substr(start, end - start);
        start = end + 1;
        if (line.rfind("-rw", 0) != 0) continue;
        ++files;
        if (line.find(" " + method) != std::string::npos) ++matching;
    }
    if (files != files_expected || matching != files_expected) {
        die(fmt::format("{}: {} files, {} with method {}", zip.string(), files, matching, method));
    }
}

// The peak resident memory of this process since the last reset, in MiB.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    }
    return 0;
}

double timed(std::function<void()> const& body) {
    ::sync();  // the previous run's writes are not charged to this one
    auto const start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    double ours = 0;
    double unzip = 0;
    double peak = 0;  // MiB, the most of any run of the unpacking
};

// What a file job does with an archive: unpack it into a folder of the row's own inside the
// partial folder, then move the result into the download folder `out`.
void unpack(fs::path const& zip, fs::path const& out, unsigned threads) {
    fs::path const staging = out / ".nk-partial" / "unpack-bench";
    fs::create_directories(staging);
    auto const r = nk::download::extract::extract_zip(zip, staging, "order", nullptr, threads);
    if (!r) die("extract_zip: " + r.error().message());
    auto const name = r->filename().string();
    auto const plan = nk::download::placing::plan(*r, out, name, {});
    if (!plan || !plan->fits) die("placement: the order's folder is taken");
    if (auto st = nk::download::placing::move(*r, out, name, *plan); !st) {
        die("placement: " + st.error().message());
    }
    if (auto st = nk::platform::files::sync_file_system(out); !st) {
        die("sync: " + st.error().message());
    }
    fs::remove_all(staging);
}

Figures compare(fs::path const& dir, std::string const& name, int runs) {
    fs::path const zip = dir / (name + ".zip");
    fs::path const ours_out = dir / "out-ours";
    fs::path const unzip_out = dir / "out-unzip";
    auto const ours = [&] { unpack(zip, ours_out, nk::download::extract::kExtractThreads); };
    auto const unzip = [&] {
        run(fmt::format("unzip -q -o '{}' -d '{}' && sync", zip.string(), unzip_out.string()));
    };
    std::vector<double> t_ours;
    std::vector<double> t_unzip;
    double peak = 0;
    for (int i = 0; i <= runs; ++i) {  // run 0 is the warm-up
        for (auto const& out : {ours_out, unzip_out}) {
            fs::remove_all(out);
            fs::create_directories(out);
        }
        reset_peak();
        double const a = timed(ours);
        peak = std::max(peak, peak_mib());
        double const b = timed(unzip);
        if (i > 0) {
            t_ours.push_back(a);
            t_unzip.push_back(b);
        }
    }
    auto const size = static_cast<double>(fs::file_size(zip)) / (1 << 20);
    Figures const f{median(t_ours), median(t_unzip), peak};
    fmt::print(
        "{:15} ({:6.0f} MiB archive): unpacking {:6.3f} s (peak RSS {:5.1f} MiB)   "
        "unzip+sync {:6.3f} s   ratio {:.2f}\n",
        name, size, f.ours, f.peak, f.unzip, f.ours / f.unzip);
    std::fflush(stdout);
    fs::remove_all(ours_out);
    fs::remove_all(unzip_out);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path const dir = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp/nk-extract-bench-1gib");
    int const runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (argc > 3) {
        auto const threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4]))
                                      : nk::download::extract::kExtractThreads;
        fs::path const out = dir / "out-ours";
        for (int i = 0; i < runs; ++i) {
            fs::remove_all(out);
            double const t =
                timed([&] { unpack(dir / fmt::format("{}.zip", argv[3]), out, threads); });
            fmt::print("{}: unpacking {:.3f} s\n", argv[3], t);
        }
        fs::remove_all(out);
        return 0;
    }
    fs::create_directories(dir);
    // Archives made by an older version of this program are made again.
    std::string key;
    std::getline(std::ifstream(dir / "key"), key);
    if (key != kCacheKey) {
        for (int const files : kCounts) {
            fs::remove(dir / fmt::format("stored-{}.zip", files));
            fs::remove(dir / fmt::format("deflate-{}.zip", files));
        }
        std::ofstream(dir / "key") << kCacheKey << "\n";
    }
    for (int const files : kCounts) {
        for (bool const compressible : {false, true}) {
            auto const name = fmt::format("{}-{}", compressible ? "deflate" : "stored", files);
            make_archive(dir, name, compressible, files);
            check_methods(dir / (name + ".zip"), compressible ? "def" : "stor", files);
        }
    }
    fmt::print("median of {} runs after one warm-up; 1 GiB of content as {} and as {} files\n",
               runs, kCounts[0], kCounts[1]);
    std::vector<std::pair<std::string, Figures>> all;
    for (int const files : kCounts) {
        for (char const* kind : {"stored", "deflate"}) {
            auto const name = fmt::format("{}-{}", kind, files);
            all.emplace_back(name, compare(dir, name, runs));
        }
    }
    // Ten times the files for the same bytes: what each tool pays per file.
    for (std::size_t k = 0; k < 2; ++k) {
        Figures const& small = all[k].second;
        Figures const& big = all[k + 2].second;
        fmt::print("{:7} growth for 10x the files: unpacking {:.2f}x   unzip {:.2f}x\n",
                   k == 0 ? "stored" : "deflate", big.ours / small.ours, big.unzip / small.unzip);
    }
    return 0;
}
