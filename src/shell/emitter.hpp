#pragma once
// Backend events to the page: from any thread, hopped to the main thread, then handed to the
// page's `window.__nkEvent(name, payload)` with the payload as a string argument.

#include <string>
#include <string_view>

#include "events.hpp"
#include "shell/shell.hpp"

namespace nk::shell {

class ShellEmitter final : public events::Emitter {
  public:
    // `shell` outlives every event (it lives until the process ends).
    explicit ShellEmitter(Shell& shell) : shell_(shell) {}
    [[nodiscard]] Status broadcast(std::string_view name, std::string const& payload_json) override;

  private:
    Shell& shell_;
};

// Main thread: delivers one event to the page when the page listens to it.
void deliver_event(Shell& shell, std::string const& name, std::string const& payload_json);
// Main thread: hands one payload to the page under `name` whether or not it listens through
// the event service (a channel the page opened for one call of its own).
void deliver_to_page(Shell& shell, std::string const& name, std::string const& payload_json);

}  // namespace nk::shell
