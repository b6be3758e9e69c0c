#pragma once
// The command dispatcher: 28 names, two answered at once on the caller's thread, the others
// as tasks of their own. Every call is answered exactly once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace nk::commands {

struct Answer {
    bool ok = true;
    // The result; on failure the error record (an object) or a refusal text (a string).
    json::ordered value;

    [[nodiscard]] static Answer success(json::ordered value);
    [[nodiscard]] static Answer failure(AppError const& error);
    [[nodiscard]] static Answer refusal(std::string text);
    template <class T>
    [[nodiscard]] static Answer from(Result<T> const& result) {
        if (!result) return failure(result.error());
        if constexpr (std::is_same_v<T, json::ordered>) {
            return success(*result);
        } else {
            return success(result->to_json());
        }
    }
    [[nodiscard]] static Answer from(Status const& status);
};

using Reply = std::function<void(Answer)>;

// "Command {} not found".
[[nodiscard]] std::string not_found_text(std::string_view name);
[[nodiscard]] bool is_command(std::string_view name);

// Takes charge of the call and returns true, or returns false for an unknown name (the caller
// then refuses it with not_found_text). `reply` may run on any thread.
bool dispatch(std::shared_ptr<AppCtx const> const& ctx, std::string const& name, json::ordered args,
              Reply reply);

// Runs a command to its end on the calling thread (tests, the devhost's workers).
[[nodiscard]] Answer call(std::shared_ptr<AppCtx const> const& ctx, std::string const& name,
                          json::ordered const& args);

}  // namespace nk::commands
