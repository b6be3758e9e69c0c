/*
 * Reads, checks, stores and publishes the user's settings record, kept as JSON in settings.json.
 * Text from disk goes through parse and from_json, which either yield a complete record or
 * nothing. A SettingsHandle then serves copies of the current record from a shared Cell. A change
 * is merged into the JSON form of the current record, read back through the same checks, passed to
 * an optional step, written to disk and only then published in memory. Updates therefore run one
 * at a time, while readers keep getting the previous record until the swap.
 */
#include "settings.hpp"

#include <fcntl.h>

#include <cctype>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/locale.hpp"
#include "platform/paths.hpp"

namespace nk::settings {
namespace {

using ordered = nlohmann::ordered_json;

constexpr char const* kInvalid = "Nieprawidłowe ustawienia.";
// The operator's choices are nobody else's business.
constexpr mode_t kFileMode = 0600;

// Each reader leaves `out` alone when the key is missing and answers false on a wrong type.
bool read_bool(ordered const& obj, char const* key, bool& out) {
    auto const it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool read_text(ordered const& obj, char const* key, std::string& out) {
    auto const it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Unlike the other readers, null is a value here: it clears `out`, whereas a missing key keeps
// what was there.
bool read_optional_text(ordered const& obj, char const* key, std::optional<std::string>& out) {
    auto const it = obj.find(key);
    if (it == obj.end()) return true;
    if (it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Integers only: a float (1.0 included) is refused like a fraction.
bool read_u32(ordered const& obj, char const* key, std::uint32_t& out) {
    auto const it = obj.find(key);
    if (it == obj.end()) return true;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (it->is_number_unsigned()) {
        auto const v = it->get<std::uint64_t>();
        // Refused rather than truncated: 4294967295 passes, while 4294967296 would otherwise wrap
        // to 0.
        if (v > kMax) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    // Values built in code (not parsed) keep non-negative integers signed.
    if (it->is_number_integer()) {
        auto const v = it->get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > kMax) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    return false;
}

bool read_text_list(ordered const& obj, char const* key, std::vector<std::string>& out) {
    auto const it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return false;
    // Collected aside so that a wrong item halfway through leaves `out` untouched.
    std::vector<std::string> list;
    list.reserve(it->size());
    for (auto const& item : *it) {
        if (!item.is_string()) return false;
        list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return true;
}

// A missing file and a failed read both give nullopt; the caller can't tell them apart.
std::optional<std::string> read_whole_file(std::filesystem::path const& path) {
    platform::Fd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    auto text = platform::read_all(file.get());
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// The keys must match those in from_json, since update sends every record through both. They also
// decide which keys of a patch are accepted.
ordered Settings::to_json() const {
    ordered j = ordered::object();
    j["downloadFolder"] = download_folder ? ordered(*download_folder) : ordered(nullptr);
    j["autoDownload"] = auto_download;
    j["autoExtract"] = auto_extract;
    j["deleteZipAfterExtract"] = delete_zip_after_extract;
    j["concurrency"] = concurrency;
    j["theme"] = theme;
    j["locale"] = locale;
    j["selectedLicenses"] = ordered::array();
    for (auto const& id : selected_licenses) j["selectedLicenses"].push_back(id);
    j["printerName"] = printer_name ? ordered(*printer_name) : ordered(nullptr);
    j["printingEnabled"] = printing_enabled;
    j["autoPrint"] = auto_print;
    return j;
}

std::optional<Settings> from_json(ordered const& value) {
    if (!value.is_object()) return std::nullopt;
    // Starts from the defaults, so a key missing from the JSON keeps its default. One value of a
    // wrong type rejects the whole record.
    Settings s;
    bool const ok = read_optional_text(value, "downloadFolder", s.download_folder) &&
                    read_bool(value, "autoDownload", s.auto_download) &&
                    read_bool(value, "autoExtract", s.auto_extract) &&
                    read_bool(value, "deleteZipAfterExtract", s.delete_zip_after_extract) &&
                    read_u32(value, "concurrency", s.concurrency) &&
                    read_text(value, "theme", s.theme) && read_text(value, "locale", s.locale) &&
                    read_text_list(value, "selectedLicenses", s.selected_licenses) &&
                    read_optional_text(value, "printerName", s.printer_name) &&
                    read_bool(value, "printingEnabled", s.printing_enabled) &&
                    read_bool(value, "autoPrint", s.auto_print);
    if (!ok) return std::nullopt;
    return s;
}

std::optional<Settings> parse(std::string_view text) {
    if (!json::is_valid_utf8(text)) return std::nullopt;
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::nullopt;
    return from_json(*parsed);
}

std::string to_file_text(Settings const& settings) {
    // Two-space indent with non-ASCII text kept as it is. The replace handler swaps invalid UTF-8
    // for U+FFFD, where the default handler would throw.
    return settings.to_json().dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

struct SettingsHandle::Cell {
    explicit Cell(Settings s) : current(std::make_shared<Settings const>(std::move(s))) {}

    // Held by `update` from reading the current record to publishing the new one.
    std::mutex update_mu;
    // Guards only the pointer swap and copy, so `get` never waits behind a file write.
    std::shared_mutex mu;
    // The record is never changed in place; an update swaps the pointer, so a reader holding the
    // old one still sees a consistent record.
    std::shared_ptr<Settings const> current;

    std::shared_ptr<Settings const> load_current() {
        std::shared_lock lock(mu);
        return current;
    }
};

Result<SettingsHandle> SettingsHandle::load(std::filesystem::path const& config_dir) {
    if (auto st = platform::paths::create_private_dirs(config_dir); !st) return fail(st.error());
    auto path = config_dir / "settings.json";
    Settings taken;
    // A file that is missing, unreadable or invalid is no error: the defaults stand, and nothing
    // is written until the first update.
    if (auto const text = read_whole_file(path)) {
        if (auto parsed = parse(*text)) taken = std::move(*parsed);
    }
    return SettingsHandle(std::move(path), std::make_shared<Cell>(std::move(taken)));
}

Settings SettingsHandle::get() const {
    return *cell_->load_current();
}

Result<Settings> SettingsHandle::update(ordered const& patch, UpdateStep const& step) const {
    // Held while `step` runs too, so a step must not call update on the same settings: the mutex
    // is not recursive. Calling get there is fine.
    std::lock_guard update_lock(cell_->update_mu);
    auto const before = cell_->load_current();

    ordered merged = before->to_json();
    if (patch.is_object()) {
        // Keys the record does not have would be ignored when it is read back: skip them.
        for (auto const& [key, value] : patch.items()) {
            // A null from the patch is merged like any value: it clears printerName, but for
            // autoPrint it fails the check below.
            if (merged.contains(key)) merged[key] = value;
        }
    }
    auto next = from_json(merged);
    if (!next) return fail(AppError::other(kInvalid));
    // Out-of-range numbers are pulled into 1 to 5 instead of refused: 0 becomes 1 and 9 becomes 5.
    if (next->concurrency < 1) next->concurrency = 1;
    if (next->concurrency > 5) next->concurrency = 5;

    // The step sees the old and the checked new record before anything is stored; its failure
    // leaves file and memory as they were.
    if (step) {
        if (auto st = step(*before, *next); !st) return fail(st.error());
    }
    // Written before publishing, so a failed write leaves readers on the old record.
    if (auto st = platform::files::replace_file(path_, to_file_text(*next), kFileMode); !st)
        return fail(st.error());

    auto published = std::make_shared<Settings const>(std::move(*next));
    {
        std::unique_lock lock(cell_->mu);
        cell_->current = published;
    }
    return *published;
}

std::string resolved_locale(Settings const& settings) {
    if (settings.locale != "system") return settings.locale;
    auto const lang = platform::locale::preferred_language();
    if (!lang) return "en";
    std::string lower = *lang;
    // The cast matters: tolower is undefined for negative char values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the prefix counts: "pl_PL.UTF-8" gives "pl", "de_DE" gives "en".
    return lower.starts_with("pl") ? "pl" : "en";
}

}  // namespace nk::settings
