#pragma once
// The core's one-way channel to the page: named events with JSON payloads.

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace nk::events {

// Implemented by the window's shell and by the devhost; tests use a recording one.
// `broadcast` delivers the compact JSON payload to every listener of `name`.
class Emitter {
public:
    virtual ~Emitter() = default;
    [[nodiscard]] virtual Status broadcast(std::string_view name, std::string const& payload_json) = 0;
};

// The application handle: copyable, usable from any thread, the target of every event.
using AppHandle = std::shared_ptr<Emitter>;

}  // namespace nk::events
