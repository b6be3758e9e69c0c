#pragma once
// The window's shell, shared by its parts (window, web view, bridge, events). Everything here
// lives on the GTK main thread unless a comment says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib.hpp"
#include "platform/updater.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"

namespace nk::shell {

class ShellEmitter;

struct Shell {
    // Started with --automation: WebDriver may drive the window.
    bool automation = false;
    // The command line, for a restart.
    std::vector<std::string> argv;

    GtkWidget* window = nullptr;
    GtkWidget* file_menu = nullptr;
    GtkWidget* quit_item = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitWebView* view = nullptr;

    std::filesystem::path state_file;
    window_state::WindowState state;
    guint save_timer = 0;

    std::unique_ptr<single_instance::Server> instance;
    std::shared_ptr<ShellEmitter> emitter;
    // Set once, when the setup step has ended. The page is loaded before: its calls of the
    // application's commands wait here until then, in the order they came.
    std::shared_ptr<AppCtx const> ctx;
    std::vector<std::function<void()>> calls_waiting_for_setup;

    // Event names the page listens to, with its handler ids.
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;

    // Updates found by the page's checks, by the id the page was given; one installs at a time.
    std::map<std::int64_t, platform::updater::Offer> update_offers;
    std::int64_t next_update_rid = 1;
    bool installing_update = false;
};

// Runs `task` on the GTK main thread, also when called from there (it then runs later).
void post_to_main(std::function<void()> task);

// window.cpp
void create_window(Shell& shell);
void show_and_focus(Shell& shell);
void save_state_now(Shell& shell);
void quit(Shell& shell);
// The menu's words in the language of the page.
void set_menu_language(Shell& shell, std::string const& language);

// webview.cpp
// The page's own origin, app://localhost.
[[nodiscard]] bool is_app_address(char const* uri);
void create_web_view(Shell& shell);
// The web view's languages: the system's (see platform::locale::web_view_languages).
void set_languages(Shell& shell);
void load_page(Shell& shell);

// bridge.cpp
void install_bridge(Shell& shell, WebKitUserContentManager* manager);
// Dispatches the calls that came while the setup step ran; `shell.ctx` is set.
void dispatch_waiting_calls(Shell& shell);

}  // namespace nk::shell
