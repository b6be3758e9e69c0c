#pragma once
// The window's update service: the page asks for a check, then for the installation of the
// update found, and hears the download's progress on a channel of its own.

#include "commands/dispatch.hpp"
#include "platform/json.hpp"
#include "shell/shell.hpp"

namespace nk::shell {

// Main thread. Answers through `reply` (from another thread) with null, or
// {rid, currentVersion, version, date, body} for an offered update.
void check_for_update(Shell& shell, commands::Reply reply);

// Main thread. args {rid, onEvent}: downloads, verifies and installs the offer `rid`, sending
// {event: "Started"|"Progress"|"Finished", data} under the event name `onEvent`; answers null
// once the program file is replaced.
void install_update(Shell& shell, json::ordered const& args, commands::Reply reply);

}  // namespace nk::shell
