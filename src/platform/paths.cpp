/*
 * Works out the application's folders from the XDG variables, the home folder and the passwd
 * entry, and creates private folders. The lookups only build paths and pass a failure up
 * unchanged; the disk is modified in create_private_dirs alone.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace nk::platform::paths {
namespace {

Result<std::filesystem::path> home_dir() {
    if (char const* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    // Holds the strings that pw points to, so it must live until pw_dir has been copied into the
    // returned path.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return fail(AppError::other(
        "Nie można ustalić folderu domowego: brak bezwzględnej ścieżki w HOME i wpisu w passwd."));
}

// XDG: a relative value is invalid and must be ignored.
Result<std::filesystem::path> base(char const* var, char const* fallback_below_home) {
    // An empty value is skipped like a relative one. With XDG_CONFIG_HOME=conf and HOME=/home/u,
    // config_dir gives /home/u/.config/kesk.nubo.gui.
    if (char const* v = std::getenv(var); v != nullptr && v[0] == '/') {
        return std::filesystem::path(v);
    }
    auto home = home_dir();
    if (!home) return home;
    return *home / fallback_below_home;
}

Result<std::filesystem::path> app_dir(char const* var, char const* fallback_below_home) {
    auto dir = base(var, fallback_below_home);
    if (!dir) return dir;
    return *dir / std::string(kAppIdentifier);
}

}  // namespace

Result<std::filesystem::path> config_dir() {
    return app_dir("XDG_CONFIG_HOME", ".config");
}
Result<std::filesystem::path> data_dir() {
    return app_dir("XDG_DATA_HOME", ".local/share");
}
Result<std::filesystem::path> state_dir() {
    return app_dir("XDG_STATE_HOME", ".local/state");
}

Result<std::filesystem::path> log_dir() {
    auto dir = state_dir();
    if (!dir) return dir;
    return *dir / "logs";
}

Status create_private_dirs(std::filesystem::path const& dir) {
    std::filesystem::path partial;
    // Goes from the root down: "/a/b" tries "/", "/a", then "/a/b", and EEXIST moves on to the
    // next.
    for (auto const& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(io_error(partial.string(), errno));
    }
    // The last one must be a folder (EEXIST also stands for a file of that name).
    struct stat st {};
    // stat follows links, so a link to a folder is accepted. An empty path skips the loop and
    // fails here.
    if (::stat(dir.c_str(), &st) != 0) {
        return fail(io_error(dir.string(), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(io_error(dir.string(), ENOTDIR));
    }
    return {};
}

}  // namespace nk::platform::paths
