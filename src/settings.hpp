#pragma once
// The operator's choices: the record, its file settings.json, and the shared holder through
// which the core reads and changes them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace nk::settings {

struct Settings {
    std::optional<std::string> download_folder{};
    bool auto_download = false;
    bool auto_extract = true;
    bool delete_zip_after_extract = false;
    std::uint32_t concurrency = 3;
    std::string theme = "system";
    std::string locale = "system";
    std::vector<std::string> selected_licenses{};
    std::optional<std::string> printer_name{};
    bool printing_enabled = false;
    bool auto_print = false;

    // All eleven keys in declaration order; absent texts as null.
    [[nodiscard]] nlohmann::ordered_json to_json() const;

    friend bool operator==(Settings const&, Settings const&) = default;
};

// Reads the JSON form strictly: missing keys take defaults, other keys are ignored, any value
// of a wrong type makes the whole object unreadable (nothing). Does not clamp.
[[nodiscard]] std::optional<Settings> from_json(nlohmann::ordered_json const& value);

// Reads the file's text: UTF-8, one JSON object, no key twice, nothing after it but white space.
[[nodiscard]] std::optional<Settings> parse(std::string_view text);

// The file's text: pretty JSON indented by two blanks, no line break at the end.
[[nodiscard]] std::string to_file_text(Settings const& settings);

// Runs inside `update` after the merged settings are checked and clamped, before they are
// written and published, with the update lock held. A failure cancels the update.
using UpdateStep = std::function<Status(Settings const& before, Settings const& after)>;

// Copies share one value cell; the cell always holds a complete record.
class SettingsHandle {
  public:
    // Creates `config_dir` if needed (failure: Io) and reads "settings.json" there; a missing
    // or invalid file gives the defaults and is left as it is.
    [[nodiscard]] static Result<SettingsHandle> load(std::filesystem::path const& config_dir);

    // The current record. Never waits behind an update's file write.
    [[nodiscard]] Settings get() const;

    // Merges the top-level members of an object `patch` into the current settings (any other
    // patch merges nothing), checks them (Other "Nieprawidłowe ustawienia."), clamps
    // `concurrency` to 1..5, runs `step`, replaces the file (Io) and publishes the result.
    // Updates run one at a time; on any failure neither the file nor memory changes.
    [[nodiscard]] Result<Settings> update(nlohmann::ordered_json const& patch,
                                          UpdateStep const& step = {}) const;

    [[nodiscard]] std::filesystem::path const& path() const { return path_; }

  private:
    struct Cell;
    SettingsHandle(std::filesystem::path path, std::shared_ptr<Cell> cell)
        : path_(std::move(path)), cell_(std::move(cell)) {}

    std::filesystem::path path_;
    std::shared_ptr<Cell> cell_;
};

// The effective language: for `locale` "system" "pl" when the system's preferred language
// begins with "pl", otherwise (or with none) "en"; any other value as stored.
[[nodiscard]] std::string resolved_locale(Settings const& settings);

}  // namespace nk::settings
