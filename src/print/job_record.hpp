#pragma once
// The record of a card being handed to the print service: a file per order, written just
// before `lp` starts and removed once the outcome is stored. `lp` writes its confirmation into
// it and holds it locked for as long as it runs, also after this process has ended, so that a
// later start can tell whether a card cut off by a Quit, a crash or a kill reached the print
// service (it then counts as printed) or not (it is printed again).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_lock.hpp"

namespace nk::print::job_record {

// The folder of the records, below the data folder.
[[nodiscard]] std::filesystem::path folder(std::filesystem::path const& data_dir);

class Record {
  public:
    // Writes the record of `order_id` in `dir` and locks it.
    [[nodiscard]] static Result<Record> begin(std::filesystem::path const& dir,
                                              std::string const& order_id);
    // Where `lp` writes its confirmation.
    [[nodiscard]] int fd() const { return lock_.fd(); }
    // The outcome is stored: the record goes (the lock with the object).
    void finish();

  private:
    Record(platform::FileLock lock, std::filesystem::path path)
        : lock_(std::move(lock)), path_(std::move(path)) {}
    platform::FileLock lock_;
    std::filesystem::path path_;
};

struct Left {
    std::string order_id;
    // lp confirmed the job: the print service has the card.
    bool reached_service = false;
};

// The records left by cut-off runs whose `lp` has ended, read and removed. Records that an
// `lp` still holds stay.
[[nodiscard]] std::vector<Left> settle(std::filesystem::path const& dir);

// A record of `order_id` is there: its `lp` may still run.
[[nodiscard]] bool pending(std::filesystem::path const& dir, std::string const& order_id);

}  // namespace nk::print::job_record
