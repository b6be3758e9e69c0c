// libFuzzer target over the settings file reader (a user or another program can write the
// file). Whatever the bytes: the settings or the defaults, never a crash. Settings that are
// read are written as the file and read again to the same settings and the same text, and
// loading the file from disk gives what reading its text gives. Built by scripts/fuzz.sh.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace settings = nk::settings;

fs::path const& config_dir() {
    static fs::path const dir = [] {
        // In memory when the system offers it: a disk syncs a truncated file on close.
        std::error_code ec;
        fs::path const base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "nk-settings-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(config_dir(), ec);
        });
        return fs::path(tmpl);
    }();
    return dir;
}

void write_seeds() {
    using nk::fuzz::write_seed;
    write_seed("defaults", settings::to_file_text(settings::Settings{}));
    settings::Settings chosen;
    chosen.download_folder = "/home/lab/Zamówienia";
    chosen.auto_download = true;
    chosen.concurrency = 5;
    chosen.theme = "dark";
    chosen.locale = "pl";
    chosen.selected_licenses = {"7", "A-1"};
    chosen.printer_name = "";
    chosen.printing_enabled = true;
    chosen.auto_print = true;
    write_seed("chosen", settings::to_file_text(chosen));
    write_seed("partial", R"({"concurrency":4294967295,"unknown":[1,{"a":null}]})");
    write_seed("compact", R"({"downloadFolder":null,"selectedLicenses":[],"autoExtract":false})");
    write_seed("duplicate", R"({"theme":"dark","theme":"light"})");
    write_seed("trailing", R"({"locale":"en"} x)");
}

}  // namespace

NK_FUZZ_SEEDS_BY(write_seeds)

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const read = settings::parse(input);
    if (read) {
        auto const text = settings::to_file_text(*read);
        auto const again = settings::parse(text);
        NK_FUZZ_CHECK(again && *again == *read, "settings written and read again changed", input);
        NK_FUZZ_CHECK(settings::to_file_text(*again) == text,
                      "settings written twice give two texts", input);
    }

    {
        std::ofstream file(config_dir() / "settings.json", std::ios::binary | std::ios::trunc);
        file.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    auto const handle = settings::SettingsHandle::load(config_dir());
    NK_FUZZ_CHECK(handle.has_value(), "the settings folder could not be loaded", input);
    NK_FUZZ_CHECK(handle->get() == read.value_or(settings::Settings{}),
                  "loading the file differs from reading its text", input);
    return 0;
}
