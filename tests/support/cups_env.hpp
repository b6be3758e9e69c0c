#pragma once
// A throwaway CUPS scheduler for integration tests: its own configuration, spool and socket in
// a temporary folder, CUPS_SERVER pointed at that socket while the object lives, PDF printers
// (cups-pdf) that write into a folder of the test, and file printers whose jobs the
// scheduler's page log counts by title. Needs root (the cups-pdf backend reads its per-printer
// configuration from /etc/cups) and the packages cups and printer-driver-cups-pdf.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace nk::test {

class CupsEnv {
  public:
    // Starts cupsd and waits until `lpstat -r` reports it running. The error says why it
    // could not (a reason to skip the test).
    [[nodiscard]] static std::expected<std::unique_ptr<CupsEnv>, std::string> start(
        std::chrono::milliseconds ready_limit = std::chrono::seconds(10));
    // Stops cupsd (TERM, then KILL) and removes what it put outside its folder.
    ~CupsEnv();
    CupsEnv(CupsEnv const&) = delete;
    CupsEnv& operator=(CupsEnv const&) = delete;

    // Adds an enabled PDF printer whose output lands in `out_dir()`.
    [[nodiscard]] std::expected<void, std::string> add_pdf_printer(std::string const& name);
    // Makes `name` the scheduler's default destination.
    [[nodiscard]] std::expected<void, std::string> set_default(std::string const& name);
    // Adds an enabled raw printer that writes into a file: quick, and every job it takes is a
    // line of the page log.
    [[nodiscard]] std::expected<void, std::string> add_file_printer(std::string const& name);
    // Runs an administration tool (cupsreject, cupsaccept, lpadmin...) against this scheduler.
    [[nodiscard]] std::expected<void, std::string> admin(std::string const& program,
                                                         std::vector<std::string> const& args);

    // The scheduler stopped (TERM, waited for) and started again on the same configuration.
    void stop_service();
    [[nodiscard]] std::expected<void, std::string> start_service(
        std::chrono::milliseconds ready_limit = std::chrono::seconds(10));
    // The scheduler frozen (SIGSTOP) and thawed: it takes connections and answers nothing.
    void freeze();
    void thaw();

    // The jobs the scheduler has taken, by title (the file name of what was printed), from
    // its page log.
    [[nodiscard]] std::map<std::string, int> jobs_by_title() const;
    // Waits until the page log holds `count` jobs and none is pending, or the time is up;
    // returns them by title.
    [[nodiscard]] std::map<std::string, int> wait_for_jobs(
        int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    [[nodiscard]] std::filesystem::path const& out_dir() const { return out_; }
    [[nodiscard]] std::string const& socket() const { return socket_; }
    // The scheduler's error log, for failure messages.
    [[nodiscard]] std::string error_log() const;

    // Waits until `count` complete PDF files lie in the output folder, or the time is up;
    // returns the complete ones found.
    [[nodiscard]] std::vector<std::filesystem::path> wait_for_pdfs(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  private:
    CupsEnv();
    void stop();

    TempDir dir_;
    std::filesystem::path out_;
    std::string socket_;
    std::string pdf_tag_;
    std::vector<std::filesystem::path> pdf_confs_;
    pid_t pid_ = -1;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

// A small valid one-page PDF.
[[nodiscard]] std::string tiny_pdf();

}  // namespace nk::test
