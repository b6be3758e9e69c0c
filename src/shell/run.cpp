// Start-up of the desktop program, in order: hand over to a running copy, open the display,
// logging, the window (always shown) and its page, with the setup step running beside them.

#include "shell/run.hpp"

#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "settings.hpp"
#include "shell/emitter.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"

namespace nk::shell {
namespace {

// The running copy answers a second launch well within this.
constexpr std::chrono::milliseconds kHandOverWait{3000};

std::vector<std::string> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> args;
    std::string const all = text.str();
    std::size_t start = 0;
    while (start < all.size()) {
        auto const end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

[[noreturn]] void end_process(int status) {
    platform::log::flush();
    std::fflush(nullptr);
    // No teardown: the loops, downloads and commands still running are abandoned; the next
    // start repairs what they leave.
    std::_Exit(status);
}

// After a restart the old image's web processes are still our children: they end once their
// connection closes at the exec, and are reaped here so that they do not linger as zombies.
// Only pids that exist before anything is started are waited for, never WebKit's new ones.
void reap_inherited_children() {
    std::vector<pid_t> children;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto const name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string text;
        std::getline(stat, text);
        auto const close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    if (children.empty()) return;
    std::thread([children] {
        for (pid_t const child : children) ::waitpid(child, nullptr, 0);
    }).detach();
}

gboolean on_instance_request(gint, GIOCondition, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.instance->accept_one()) shell::show_and_focus(shell);
    return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer data) {
    shell::quit(*static_cast<Shell*>(data));
    return G_SOURCE_CONTINUE;
}

// On the main thread, when the setup step has ended: the commands the page sent meanwhile go
// to the backend now.
void finish_setup(Shell& shell, Result<std::shared_ptr<AppCtx>> const& ctx) {
    if (!ctx) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ctx.error().message().c_str());
        end_process(1);
    }
    shell.ctx = *ctx;
    shell::set_menu_language(shell, settings::resolved_locale(shell.ctx->settings.get()));
    shell::dispatch_waiting_calls(shell);
}

// The setup step reads the keyring and opens the store, either of which may be slow: it runs on
// a thread of its own, so that the window draws the page meanwhile.
void start_setup(Shell& shell) {
    Shell* const target = &shell;
    events::AppHandle const app = shell.emitter;
    std::thread([target, app] {
        auto ctx = setup(SetupOptions{
            .app = app,
            .secrets = platform::make_keyring_store(),
            .opener = nullptr,
            .config_dir = {},
            .data_dir = {},
        });
        post_to_main([target, ctx = std::move(ctx)] { finish_setup(*target, ctx); });
    }).detach();
}

}  // namespace

void run() {
    // Lives until the process ends.
    reap_inherited_children();
    auto* shell = new Shell();
    shell->argv = command_line();
    for (std::size_t i = 1; i < shell->argv.size(); ++i) {
        if (shell->argv[i] == "--automation") shell->automation = true;
    }
    if (!shell->automation) {
        // Without the flag nothing may drive or inspect the page from outside.
        ::unsetenv("WEBKIT_INSPECTOR_SERVER");
        ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }

    // A second copy shows the first one's window and ends before it builds anything.
    if (auto dir = single_instance::socket_dir(); dir) {
        auto claim = single_instance::claim(
            *dir, single_instance::socket_name(manifest::app_manifest().identifier), kHandOverWait);
        if (claim && claim->handed_over) std::_Exit(0);
        if (claim) shell->instance = std::move(claim->server);
        if (!claim) std::fprintf(stderr, "single instance: %s\n", claim.error().message().c_str());
    } else {
        std::fprintf(stderr, "single instance: %s\n", dir.error().message().c_str());
    }

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr,
                     "nubo-kesk-gui: cannot open a display; run it in a desktop session (DISPLAY "
                     "or WAYLAND_DISPLAY must be set)\n");
        std::_Exit(1);
    }
    g_set_prgname("nubo-kesk-gui");
    g_set_application_name(std::string(manifest::app_manifest().product_name).c_str());

    auto const log_dir = platform::paths::log_dir();
    if (auto logged = log_dir ? platform::log::init(*log_dir) : Status(fail(log_dir.error()));
        !logged) {
        std::fprintf(stderr, "log: %s\n", logged.error().message().c_str());
    }

    shell->emitter = std::make_shared<shell::ShellEmitter>(*shell);
    // Without a configuration folder the setup step fails and the process ends; until then the
    // window starts from the default state.
    if (auto const config_dir = platform::paths::config_dir()) {
        shell->state_file = *config_dir / shell::window_state::kFileName;
    }
    shell::create_web_view(*shell);
    shell::create_window(*shell);
    if (shell->instance) {
        g_unix_fd_add(shell->instance->fd(), G_IO_IN, on_instance_request, shell);
    }
    g_unix_signal_add(SIGTERM, on_stop_signal, shell);
    g_unix_signal_add(SIGINT, on_stop_signal, shell);

    shell::set_languages(*shell);
    shell::load_page(*shell);
    start_setup(*shell);
    gtk_main();
    end_process(0);
}

}  // namespace nk::shell
