// libFuzzer target over the ZIP reader and the extraction: every entry is read to its end,
// and small archives are also checked and unpacked into a sandbox, which must afterwards
// hold nothing but the archive and the destination root, with no symbolic link anywhere and
// nothing under a name the application uses for itself.
// Built by scripts/fuzz.sh (clang with libc++), not by the CMake tree.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/extract.hpp"
#include "platform/zip.hpp"

namespace {

namespace fs = std::filesystem;
namespace zip = nk::platform::zip;

constexpr std::uint64_t kReadBudget = 64ULL << 20;      // decompressed bytes read per input
constexpr std::uint64_t kExtractDeclared = 4ULL << 20;  // extraction only below this

fs::path const& sandbox() {
    static fs::path const dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "nk-zip-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        return fs::path(tmpl);
    }();
    static bool const cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

void check_sandbox(fs::path const& box) {
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(box, ec)) {
        auto const name = e.path().filename().string();
        if (name != "a.zip" && name != "root") {
            std::fprintf(stderr, "written outside the destination: %s\n", e.path().c_str());
            abort();
        }
    }
    for (auto it = fs::recursive_directory_iterator(box / "root", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink()) {
            std::fprintf(stderr, "symbolic link created: %s\n", it->path().c_str());
            abort();
        }
        // The partial folder and the probe file are the pipeline's own.
        auto const name = it->path().filename();
        if (name == ".nk-partial" || name == ".nk-write-test") {
            std::fprintf(stderr, "written under the application's own name: %s\n",
                         it->path().c_str());
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fs::path const box = sandbox();
    fs::path const zip_path = box / "a.zip";
    {
        std::ofstream f(zip_path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    auto file = zip::File::open_read(zip_path);
    if (!file) abort();
    auto archive = zip::Archive::open(std::move(*file));
    if (!archive) return 0;

    std::vector<char> buf(64 * 1024);
    std::uint64_t budget = kReadBudget;
    std::uint64_t declared = 0;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        zip::Entry const& entry = archive->entry(i);
        (void)zip::safe_relative_path(entry.name);
        (void)entry.is_directory();
        declared += std::min<std::uint64_t>(entry.uncompressed_size, kExtractDeclared + 1);
        auto reader = archive->open_entry(i);
        if (!reader) continue;
        while (budget > 0) {
            auto const got = reader->read(buf.data(), std::min<std::uint64_t>(buf.size(), budget));
            if (!got || *got == 0) break;
            if (*got > buf.size()) abort();
            budget -= *got;
        }
    }

    // The reader never yields more than the declared sizes, so they bound what is written.
    if (declared <= kExtractDeclared && archive->size() <= 256) {
        (void)nk::download::extract::validate_zip(zip_path);
        (void)nk::download::extract::extract_zip(zip_path, box / "root", "order");
        check_sandbox(box);
        std::error_code ec;
        fs::remove_all(box / "root", ec);
    }
    return 0;
}
