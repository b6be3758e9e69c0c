/*
 * Collects broadcast events in a list guarded by one mutex and lets other threads wait for them.
 * broadcast appends and wakes the waiters, and wait_for rescans the list under the same lock.
 * Readers get copies, so they can go through the events while more arrive.
 */
#include "support/recording_emitter.hpp"

#include "platform/json.hpp"

namespace nk::test {

nlohmann::ordered_json RecordingEmitter::Event::json() const {
    auto parsed = json::parse_strict(payload);
    // A payload that does not parse gives a JSON null rather than an error.
    return parsed ? *parsed : nlohmann::ordered_json();
}

Status RecordingEmitter::broadcast(std::string_view name, std::string const& payload_json) {
    {
        std::lock_guard lock(mu_);
        if (failing_) return fail(AppError::other(fail_text_));
        events_.push_back({std::string(name), payload_json});
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    cv_.notify_all();
    return {};
}

void RecordingEmitter::set_failing(bool failing, std::string text) {
    std::lock_guard lock(mu_);
    failing_ = failing;
    fail_text_ = std::move(text);
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<RecordingEmitter::Event> RecordingEmitter::named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (auto const& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::size_t RecordingEmitter::count(std::string_view name) const {
    return named(name).size();
}

void RecordingEmitter::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

std::optional<RecordingEmitter::Event> RecordingEmitter::wait_for(std::string_view name,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::size_t n) const {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    // Counts from the start on each wake-up, so clear during a wait also resets the count. With n
    // = 2 and events a, b, a, waiting for a returns the third. An n of 0 never matches and runs
    // into the time-out.
    auto const nth = [&] {
        std::size_t seen = 0;
        for (auto const& e : events_) {
            if (e.name == name && ++seen == n) {
                found = e;
                return true;
            }
        }
        return false;
    };
    // The condition is tested before sleeping, so events recorded earlier are returned at once.
    if (!cv_.wait_for(lock, timeout, nth)) return std::nullopt;
    return found;
}

}  // namespace nk::test
