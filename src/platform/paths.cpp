#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nk::platform::paths {
namespace {

std::filesystem::path home_dir() {
    if (char const* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (passwd const* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/tmp";
}

// XDG: a relative value is invalid and must be ignored.
std::filesystem::path base(char const* var, char const* fallback_below_home) {
    if (char const* v = std::getenv(var); v != nullptr && v[0] == '/') return v;
    return home_dir() / fallback_below_home;
}

}  // namespace

std::filesystem::path config_dir() {
    return base("XDG_CONFIG_HOME", ".config") / std::string(kAppIdentifier);
}
std::filesystem::path data_dir() {
    return base("XDG_DATA_HOME", ".local/share") / std::string(kAppIdentifier);
}
std::filesystem::path state_dir() {
    return base("XDG_STATE_HOME", ".local/state") / std::string(kAppIdentifier);
}
std::filesystem::path log_dir() { return state_dir() / "logs"; }

}  // namespace nk::platform::paths
