/*
 * Runs a private cupsd for tests, with a temporary folder and a socket of its own, and builds a
 * small PDF to print. start() writes the configuration, launches the scheduler and waits until
 * lpstat can see it; only then can printers be added through lpadmin. Results are read from what
 * the scheduler leaves behind: the page log for jobs, the output folder for PDFs. CUPS_SERVER is
 * set for the whole process while the environment lives, so CUPS clients in the test reach this
 * scheduler and not the system's.
 */
#include "support/cups_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/process.hpp"

extern char** environ;

namespace nk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char const* kPdfPpd = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd";

// Shared by all environments of the process. Their tags start with the same process id, so only
// this number keeps the names of their printer configurations apart.
std::atomic<int> g_printer_counter{0};

// An error here means that the tool could not be run. One that ran and failed comes back as an
// Output, so callers have to check success() as well. The C locale keeps the messages in English,
// which start_service() relies on when it searches lpstat's text.
std::expected<platform::process::Output, std::string> run_tool(
    std::string const& program, std::vector<std::string> const& args, std::string const& socket,
    std::chrono::milliseconds timeout = 30s) {
    platform::process::Command cmd{
        program, args, {{"LC_ALL", "C"}, {"CUPS_SERVER", socket}}, timeout};
    auto out = platform::process::run(cmd);
    if (!out) return std::unexpected(fmt::format("{}: {}", program, out.error().message()));
    return *out;
}

std::string describe_failure(std::string const& program, platform::process::Output const& out) {
    return fmt::format("{} failed (exit {}, signal {}{}): {}{}", program, out.exit_code, out.signal,
                       out.timed_out ? ", timed out" : "", out.err, out.out);
}

// Starts cupsd in the foreground, in a process group of its own, with its output in `log`.
// Through setpriv it gets SIGKILL when this test process dies, so a crashed test leaves no
// scheduler behind.
std::expected<pid_t, std::string> spawn_cupsd(fs::path const& conf, fs::path const& files,
                                              fs::path const& log) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so standard output must already be the log
    // when standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child the leader of a new group whose id is its own pid; stop() relies on
    // that when it signals the negative pid.
    posix_spawnattr_setpgroup(&attr, 0);

    // The first four entries are the setpriv wrapper and "cupsd" is entry 4, the index used for
    // the start without it. setpriv replaces itself with cupsd and "-f" keeps that in the
    // foreground, so the pid returned is the scheduler's.
    std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL",        "--", "cupsd",
                                     "-f",      "-c",          conf.string(), "-s", files.string()};
    auto spawn_with = [&](std::size_t first) -> std::pair<int, pid_t> {
        std::vector<char*> argv;
        for (std::size_t i = first; i < args.size(); ++i) argv.push_back(args[i].data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawnp returns the error number instead of setting errno, hence the comparison
        // with ENOENT and the strerror(rc) below.
        int const rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        return {rc, pid};
    };
    auto [rc, pid] = spawn_with(0);
    if (rc == ENOENT) std::tie(rc, pid) = spawn_with(4);  // no setpriv: cupsd alone
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(fmt::format("cupsd cannot be started: {}", std::strerror(rc)));
    return pid;
}

// Printer configurations left in /etc/cups by test processes that died before cleaning up.
void remove_stale_pdf_confs() {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/etc/cups", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto const name = it->path().filename().string();
        constexpr std::string_view prefix = "cups-pdf-nk";
        if (!name.starts_with(prefix)) continue;
        // For "cups-pdf-nk1234x0.conf" the prefix takes 11 characters and the 'x' is at 15, which
        // leaves "1234". A name without an 'x' keeps its whole rest, and the digit check turns it
        // away because of the ".conf".
        auto const digits = name.substr(prefix.size(), name.find('x') - prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        // A process has its folder in /proc for as long as it exists, so the files of test runs
        // still going on are kept.
        if (!fs::exists("/proc/" + digits, ignored)) fs::remove(it->path(), ignored);
    }
}

// The header alone would also accept a file still being written. The end marker must stand within
// the last 64 bytes, which leaves room for a little trailing data.
bool complete_pdf(fs::path const& file) {
    auto const data = read_file(file);
    if (!data.starts_with("%PDF-")) return false;
    auto const tail = data.size() > 64 ? data.substr(data.size() - 64) : data;
    return tail.find("%%EOF") != std::string::npos;
}

}  // namespace

CupsEnv::CupsEnv() : out_(dir_ / "out"), socket_((dir_ / "cups.sock").string()) {
    // The closing 'x' marks where the process id ends, so remove_stale_pdf_confs() can read it
    // back from a file name.
    pdf_tag_ = fmt::format("nk{}x", ::getpid());
}

std::expected<std::unique_ptr<CupsEnv>, std::string> CupsEnv::start(
    std::chrono::milliseconds ready_limit) {
    remove_stale_pdf_confs();
    // Owned from the outset, so that an early return below runs the destructor, which stops a
    // scheduler already launched.
    std::unique_ptr<CupsEnv> env(new CupsEnv());
    auto const& d = env->dir_.path();
    std::error_code ec;
    // Filters run as the scheduler's unprivileged user: they must reach the folder, and
    // write into its temporary folder.
    fs::permissions(d,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    for (char const* sub : {"spool", "tmp", "cache", "state", "log", "out"}) {
        fs::create_directories(d / sub, ec);
    }
    fs::permissions(d / "tmp", fs::perms::all | fs::perms::sticky_bit, ec);
    if (ec) return std::unexpected(fmt::format("cannot prepare {}: {}", d.string(), ec.message()));

    // FileDevice allows file: device addresses, which the printers made by add_file_printer()
    // need.
    write_file(d / "cups-files.conf",
               fmt::format("ServerRoot {0}\nRequestRoot {0}/spool\nTempDir {0}/tmp\n"
                           "CacheDir {0}/cache\nStateDir {0}/state\n"
                           "AccessLog {0}/log/access_log\nErrorLog {0}/log/error_log\n"
                           "PageLog {0}/log/page_log\nServerBin /usr/lib/cups\n"
                           "DataDir /usr/share/cups\nSystemGroup root\nFileDevice Yes\n",
                           d.string()));
    // The PageLogFormat has to match what jobs_by_title() parses; after formatting it reads "job
    // %j %{job-name}". The open policy lets lpadmin work without asking for a password.
    write_file(d / "cupsd.conf",
               fmt::format("Listen {}\nWebInterface No\nBrowsing Off\nLogLevel info\n"
                           "PageLogFormat job %j %{{job-name}}\n"
                           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                           "<Policy default>\n  <Limit All>\n    Order allow,deny\n"
                           "    Allow all\n  </Limit>\n</Policy>\n",
                           env->socket_));

    if (auto started = env->start_service(ready_limit); !started) {
        return std::unexpected(started.error());
    }

    env->envs_.push_back(std::make_unique<ScopedEnv>("CUPS_SERVER", env->socket_));
    // The default destination must come from the scheduler, not from the caller's variables.
    env->envs_.push_back(std::make_unique<ScopedEnv>("LPDEST", std::nullopt));
    env->envs_.push_back(std::make_unique<ScopedEnv>("PRINTER", std::nullopt));
    return env;
}

// Needs only the files that start() has written, so it can be called again after stop_service() to
// bring the scheduler back on the same folder and socket.
std::expected<void, std::string> CupsEnv::start_service(std::chrono::milliseconds ready_limit) {
    auto const& d = dir_.path();
    auto const pid = spawn_cupsd(d / "cupsd.conf", d / "cups-files.conf", d / "log" / "cupsd.out");
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;

    auto const deadline = std::chrono::steady_clock::now() + ready_limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its pid may be given to another process, so stop()
            // must not signal it any more. Looking for an early end on each round also reports a
            // bad configuration at once, with its log, and not only when the limit is up.
            pid_ = -1;
            return std::unexpected(fmt::format("cupsd ended at start (status {}): {}{}", status,
                                               read_file(d / "log" / "cupsd.out"), error_log()));
        }
        auto const r = run_tool("lpstat", {"-r"}, socket_, 5s);
        if (r && r->out.find("scheduler is running") != std::string::npos &&
            r->out.find("not running") == std::string::npos) {
            return {};
        }
        // Checked after the probe, so lpstat is asked at least once however short the limit is.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                fmt::format("lpstat -r did not report a running scheduler within {} ms: {}",
                            ready_limit.count(), r ? r->out + r->err : r.error()));
        }
        std::this_thread::sleep_for(100ms);
    }
}

void CupsEnv::stop_service() {
    thaw();
    stop();
}

// A stopped scheduler keeps its socket open, so clients can still connect but get no answer until
// thaw().
void CupsEnv::freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void CupsEnv::thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// The device discards the data, so jobs run to their end without output and can be followed
// through the page log. After "-p", "-E" enables the printer and lets it accept jobs.
std::expected<void, std::string> CupsEnv::add_file_printer(std::string const& name) {
    return admin("lpadmin", {"-p", name, "-E", "-v", "file:///dev/null"});
}

std::expected<void, std::string> CupsEnv::admin(std::string const& program,
                                                std::vector<std::string> const& args) {
    auto const r = run_tool(program, args, socket_);
    if (!r) return std::unexpected(r.error());
    if (!r->success()) return std::unexpected(describe_failure(program, *r));
    return {};
}

// Lines are first gathered by job id and only then counted by title. "job 7 A" twice and "job 8 A"
// once give two jobs titled A, not three.
std::map<std::string, int> CupsEnv::jobs_by_title() const {
    // One line per job: "job {id} {title}" (a job's lines repeat per page on other printers).
    std::map<std::string, std::string> title_of_job;
    auto const log = read_file(dir_ / "log" / "page_log");
    std::size_t at = 0;
    while (at < log.size()) {
        // At a last line without a newline, find() returns npos, which is cut to the size of the
        // log; the line is still read and the loop then ends.
        auto const end = std::min(log.find('\n', at), log.size());
        std::string_view const line(log.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with("job ")) continue;
        auto const rest = line.substr(4);
        auto const blank = rest.find(' ');
        if (blank == std::string_view::npos) continue;
        // Only the first blank separates the id, so a title may contain blanks of its own.
        title_of_job[std::string(rest.substr(0, blank))] = std::string(rest.substr(blank + 1));
    }
    std::map<std::string, int> jobs;
    for (auto const& [job, title] : title_of_job) ++jobs[title];
    return jobs;
}

// Returns what the log holds when the limit is up, even if that is fewer than `count` jobs, so the
// caller has to check the result.
std::map<std::string, int> CupsEnv::wait_for_jobs(int count,
                                                  std::chrono::milliseconds limit) const {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto jobs = jobs_by_title();
        int total = 0;
        for (auto const& [title, n] : jobs) total += n;
        // Jobs still pending would come out later: only a quiet scheduler has said all.
        auto const pending = run_tool("lpstat", {"-o"}, socket_, 5s);
        // An lpstat that failed or timed out says nothing about the queue and does not count as
        // quiet.
        bool const quiet = pending && pending->success() && pending->out.empty();
        if ((total >= count && quiet) || std::chrono::steady_clock::now() >= deadline) return jobs;
        std::this_thread::sleep_for(50ms);
    }
}

// The scheduler is stopped before the printer configurations go, since a job still printing may
// need to read its own.
CupsEnv::~CupsEnv() {
    envs_.clear();
    stop();
    std::error_code ec;
    for (auto const& conf : pdf_confs_) fs::remove(conf, ec);
}

// Does nothing without a running child, so the destructor may follow stop_service(). SIGCONT goes
// first because a frozen process would act on SIGTERM only once it is continued.
void CupsEnv::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // Zero means that the child is still running. It has 5 s to end by itself before its whole
    // group is killed.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            // This wait blocks until the killed child is reaped; a signal that interrupts it must
            // not end it early and leave a zombie.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
}

std::expected<void, std::string> CupsEnv::add_pdf_printer(std::string const& name) {
    // cups-pdf reads the configuration named after the device URI from /etc/cups only.
    auto const tag = fmt::format("{}{}", pdf_tag_, g_printer_counter.fetch_add(1));
    auto const conf = fs::path("/etc/cups") / fmt::format("cups-pdf-{}.conf", tag);
    {
        std::error_code ec;
        fs::create_directories(conf.parent_path(), ec);
    }
    write_file(conf, fmt::format("Out {}\n", out_.string()));
    // Reading the file back is how a failed write is noticed here, as happens without the rights
    // to /etc/cups.
    if (read_file(conf).empty()) {
        return std::unexpected(fmt::format("cannot write {} (root needed)", conf.string()));
    }
    // Noted before lpadmin runs, so that the destructor removes the file even when adding the
    // printer fails.
    pdf_confs_.push_back(conf);

    auto const r =
        run_tool("lpadmin", {"-p", name, "-E", "-v", "cups-pdf:/" + tag, "-P", kPdfPpd}, socket_);
    if (!r) return std::unexpected(r.error());
    if (!r->success()) return std::unexpected(describe_failure("lpadmin", *r));
    return {};
}

std::expected<void, std::string> CupsEnv::set_default(std::string const& name) {
    return admin("lpadmin", {"-d", name});
}

std::string CupsEnv::error_log() const {
    return read_file(dir_ / "log" / "error_log");
}

// Counts every finished PDF in the output folder, those of earlier prints included, and may return
// fewer than `count` once the limit is up.
std::vector<fs::path> CupsEnv::wait_for_pdfs(std::size_t count,
                                             std::chrono::milliseconds limit) const {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<fs::path> done;
        std::error_code ec;
        for (auto it = fs::directory_iterator(out_, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file() && complete_pdf(it->path())) done.push_back(it->path());
        }
        if (done.size() >= count || std::chrono::steady_clock::now() >= deadline) return done;
        std::this_thread::sleep_for(100ms);
    }
}

// Builds a one-page document of 200 by 200 points with a blue square of 160 in the middle. The
// objects refer to each other by number, so their order in the list is fixed.
std::string tiny_pdf() {
    std::string const content = "0 0 1 rg 20 20 160 160 re f";
    std::vector<std::string> const objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, because the cross-reference table needs the
        // position of its first byte. The header is 9 bytes long, so object 1 starts at 9.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    auto const xref = pdf.size();
    // The table also counts the free entry 0, so four objects make five entries. Each entry must
    // be exactly 20 bytes, which is why a blank stands before the line end.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (auto const off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects.size() + 1, xref);
    return pdf;
}

}  // namespace nk::test
