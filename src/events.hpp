#pragma once
// The core's one-way channel to the page: named events with JSON payloads.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace nk::events {

// Implemented by the window's shell and by the devhost; tests use a recording one.
// `broadcast` delivers the compact JSON payload to every listener of `name`.
class Emitter {
  public:
    virtual ~Emitter() = default;
    [[nodiscard]] virtual Status broadcast(std::string_view name,
                                           std::string const& payload_json) = 0;
};

// The application handle: copyable, usable from any thread, the target of every event.
using AppHandle = std::shared_ptr<Emitter>;

// Payloads (every field has an initializer, so designated initializers may name only some).
// Keys follow the field order; a key marked "left out" is not written when absent,
// one marked "null" is always written.

// "sync-status"
struct SyncStatus {
    std::string state{};                         // "syncing", "idle" or "error"
    std::optional<std::string> last_sync_at{};   // left out
    std::optional<std::int64_t> next_sync_at{};  // Unix seconds; left out
    std::optional<std::string> error{};          // left out
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "orders-updated"
struct OrdersUpdated {
    std::uint64_t new_count = 0;
    std::vector<std::string> changed_ids{};
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "download-started", "download-completed", "extract-started", "extract-completed"
struct DownloadFileEvent {
    std::string order_id{};
    std::int64_t cart = 0;
    std::optional<std::string> path{};  // left out
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "download-progress"
struct DownloadProgress {
    std::string order_id{};
    std::int64_t cart = 0;
    std::int64_t bytes_done = 0;
    std::optional<std::int64_t> bytes_total{};  // null
    std::int64_t speed_bps = 0;
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "download-failed"
struct DownloadFailed {
    std::string order_id{};
    std::int64_t cart = 0;
    std::string kind{};                     // "network", "throttled", "terminal" or "extract"
    std::optional<std::string> retry_at{};  // left out
    std::string message{};
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "folder-status"
struct FolderStatus {
    bool available = false;
    std::string path{};  // empty when no download folder is set
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "print-completed"
struct PrintEvent {
    std::string order_id{};
    std::string order_name{};
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "print-failed"
struct PrintFailed {
    std::string order_id{};
    std::string order_name{};
    std::string message{};
    // The error's code, so that the page can say it in its own language.
    std::string code{"other"};
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Broadcasts `payload` as compact JSON. Never fails towards the caller: a failed broadcast
// (a null handle included) is logged at Error "emit {name}: {error}" and forgotten.
void emit_json(AppHandle const& app, std::string_view name, nlohmann::ordered_json const& payload);

template <class Payload>
concept JsonPayload = requires(Payload const& p) {
    { p.to_json() } -> std::convertible_to<nlohmann::ordered_json>;
};

template <JsonPayload Payload>
void emit(AppHandle const& app, std::string_view name, Payload const& payload) {
    emit_json(app, name, payload.to_json());
}

}  // namespace nk::events
