/*
 * Gives tests a private folder on disk, a record of log lines and whole-file reads and writes.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/log.hpp"

namespace nk::test {

TempDir::TempDir() {
    auto const base = std::filesystem::temp_directory_path() / "nk-test-XXXXXX";
    std::string tmpl = base.string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and path_ is taken from
    // it afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable again (tests take permissions away).
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the increment descends into the entry, so a folder stripped of its
        // permissions can still be read and emptied.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

// The callback holds its own shared_ptr to the buffer and its mutex, so both live as long as the
// callback does.
LogCapture::LogCapture()
    : lines_(std::make_shared<Lines>()),
      id_(platform::log::add_capture([lines = lines_](std::string_view line) {
          std::lock_guard lock(lines->mu);
          lines->lines.emplace_back(line);
      })) {}
LogCapture::~LogCapture() {
    platform::log::remove_capture(id_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines;
}

// Searches a copy from lines(), so the lock is not held during the search.
std::vector<std::string> LogCapture::matching(std::string const& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
        if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
}

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(std::filesystem::path const& path, std::string const& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace nk::test
