#pragma once
// Test helpers: a temporary folder removed at the end, and a capture of log records.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nk::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string const& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// Captures every formatted log line while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;
    [[nodiscard]] std::vector<std::string> lines() const;
    // Lines whose text contains `needle`.
    [[nodiscard]] std::vector<std::string> matching(std::string const& needle) const;

  private:
    struct Lines {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> lines_;
    std::uint64_t id_;
};

// Reads a whole file; empty when it cannot be read.
[[nodiscard]] std::string read_file(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::string const& content);

}  // namespace nk::test
