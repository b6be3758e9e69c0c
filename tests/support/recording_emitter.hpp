#pragma once
// An event emitter for tests: records every delivered event and can be made to refuse them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.hpp"

namespace nk::test {

class RecordingEmitter final : public events::Emitter {
  public:
    struct Event {
        std::string name;
        std::string payload;  // the compact JSON text as broadcast
        [[nodiscard]] nlohmann::ordered_json json() const;
    };

    [[nodiscard]] Status broadcast(std::string_view name, std::string const& payload_json) override;

    // While failing, every broadcast answers Other(`text`) and nothing is recorded.
    void set_failing(bool failing, std::string text = "broadcast refused");

    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] std::vector<Event> named(std::string_view name) const;
    [[nodiscard]] std::size_t count(std::string_view name) const;
    void clear();

    // Waits until at least `n` events called `name` were recorded and returns the n-th;
    // nothing on time-out.
    [[nodiscard]] std::optional<Event> wait_for(std::string_view name,
                                                std::chrono::milliseconds timeout,
                                                std::size_t n = 1) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    bool failing_ = false;
    std::string fail_text_;
};

}  // namespace nk::test
