/*
 * Reads, sets and restores process environment variables for tests through getenv, setenv and
 * unsetenv.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace nk::test {

std::optional<std::string> env_value(std::string const& name) {
    if (char const* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

namespace {

void set_or_unset(std::string const& name, std::optional<std::string> const& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

// Uses name_ rather than the moved-from parameter: name_ is declared before old_, so it is ready
// when the old value is read, and that read must come before the change.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> const& value)
    : name_(std::move(name)), old_(env_value(name_)) {
    set_or_unset(name_, value);
}

ScopedEnv::ScopedEnv(std::string name, char const* value)
    : ScopedEnv(std::move(name),
                value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnv::~ScopedEnv() {
    set_or_unset(name_, old_);
}

}  // namespace nk::test
