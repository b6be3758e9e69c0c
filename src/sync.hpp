#pragma once
// The order sync: mirrors the lab's orders into the local store, a pass at once and then one
// after every wait (120 s, ended early by a wake).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "api/client.hpp"
#include "db/db.hpp"
#include "events.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "settings.hpp"

namespace nk::sync {

inline constexpr std::chrono::seconds kInterval{120};
inline constexpr std::int64_t kRetentionDays = 30;
// The most pages one pass asks for: half a million orders in a full pass, a million in a delta
// pass, far above any lab's account. A service that brings one new order on every full page
// would otherwise be paged for ever.
inline constexpr std::int64_t kMaxPages = 10'000;

struct Deps {
    events::AppHandle app;
    std::shared_ptr<api::ApiClient> api;
    db::Db db;
    settings::SettingsHandle settings;
    // The application's data folder: cached order cards live below it.
    std::filesystem::path data_dir;
    // The most pages a pass asks for; tests lower it.
    std::int64_t max_pages = kMaxPages;
};

struct Started {
    std::shared_ptr<platform::WakeSignal> wake;
    platform::TaskHandle task;
};

// Starts the loop on a thread of its own and returns its wake signal at once.
[[nodiscard]] Started start(Deps deps, std::chrono::milliseconds interval = kInterval);

// One turn of the loop without its wait: the session test, a pass, and the error report.
void loop_turn(Deps const& deps);

// One pass: paging, storing, cursor, cancellations, pruning, events.
[[nodiscard]] Status run_pass(Deps const& deps);

// A stored cursor text as signed 64-bit decimal ("+"/"-" allowed); 0 when unreadable.
[[nodiscard]] std::int64_t parse_cursor(std::optional<std::string> const& text);

}  // namespace nk::sync
