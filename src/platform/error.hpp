#pragma once
// The one error type of the backend, and the record the page receives for it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nk {

class AppError {
  public:
    // Declaration order is part of the contract (codes and messages follow it).
    enum class Kind {
        Api,
        AuthExpired,
        Throttled,
        Terminal,
        Http,
        Db,
        Io,
        FolderUnavailable,
        Other,
        // The system's print service (CUPS): not running, or not answering in time.
        PrintServiceStopped,
        PrintServiceNotResponding
    };

    [[nodiscard]] static AppError api(std::string text);
    [[nodiscard]] static AppError auth_expired();
    [[nodiscard]] static AppError throttled(std::uint64_t retry_after_secs);
    [[nodiscard]] static AppError terminal(std::string text);
    [[nodiscard]] static AppError http(std::string cause);
    [[nodiscard]] static AppError db(std::string cause);
    [[nodiscard]] static AppError io(std::string cause);
    [[nodiscard]] static AppError folder_unavailable(std::string path);
    [[nodiscard]] static AppError other(std::string text);
    [[nodiscard]] static AppError print_service_stopped();
    [[nodiscard]] static AppError print_service_not_responding();

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is(Kind k) const { return kind_ == k; }
    // The carried text: the text of Api/Terminal/Other, the cause of Http/Db/Io, the path of
    // FolderUnavailable; empty for the others.
    [[nodiscard]] std::string const& text() const { return text_; }
    [[nodiscard]] std::uint64_t retry_after_secs() const { return retry_after_secs_; }

    [[nodiscard]] std::string_view code() const;
    // The display text: what the operator sees and what logs and failure reports carry.
    [[nodiscard]] std::string message() const;
    // The wrapped error of Http, Db and Io; nothing for the other variants.
    [[nodiscard]] std::optional<std::string> cause() const;
    // Variant name and content, for debugging only.
    [[nodiscard]] std::string debug() const;
    // {"code", "message"} plus "retryAfter" for throttled only.
    [[nodiscard]] nlohmann::ordered_json to_record() const;

    friend bool operator==(AppError const&, AppError const&) = default;

  private:
    AppError(Kind kind, std::string text, std::uint64_t retry = 0)
        : kind_(kind), text_(std::move(text)), retry_after_secs_(retry) {}

    Kind kind_;
    std::string text_;
    std::uint64_t retry_after_secs_ = 0;
};

template <class T>
using Result = std::expected<T, AppError>;

using Status = Result<void>;

[[nodiscard]] inline std::unexpected<AppError> fail(AppError e) {
    return std::unexpected<AppError>(std::move(e));
}

}  // namespace nk
