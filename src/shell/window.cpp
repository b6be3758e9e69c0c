// The window "main": size and modes restored from the last run, close hides, Quit ends.

#include <gdk/gdkkeysyms.h>

#include "platform/log.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"
#include "shell/window_icon.hpp"

namespace nk::shell {
namespace {

// A burst of move or resize events ends in one write, this many milliseconds after the last of
// them.
constexpr guint kSaveDelayMs = 500;

auto logger() {
    return platform::log::get("nk_downloader_lib::shell");
}

// A window that is not yet realised has no GdkWindow and counts as not maximised.
bool is_maximized(Shell const& shell) {
    GdkWindow* w = gtk_widget_get_window(shell.window);
    return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

bool is_fullscreen(Shell const& shell) {
    GdkWindow* w = gtk_widget_get_window(shell.window);
    return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// The id is cleared first because this source is already ending by its return value. Otherwise
// save_state_now would remove the running source itself, and a later save_later would try to
// remove an id that is gone.
gboolean save_later_fired(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.save_timer = 0;
    save_state_now(shell);
    return G_SOURCE_REMOVE;
}

// Each call drops the waiting timer and starts a new one. Events at 0, 200 and 400 ms thus give a
// single save at 900 ms.
void save_later(Shell& shell) {
    if (shell.save_timer != 0) g_source_remove(shell.save_timer);
    shell.save_timer = g_timeout_add(kSaveDelayMs, save_later_fired, &shell);
}

// Size and position are taken only in the normal state, so that leaving a maximised or full
// screen window restores the size it had before.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // What is reported while the window is hidden must not replace the last geometry the user saw.
    if (!gtk_widget_get_visible(shell.window)) return FALSE;
    if (!is_maximized(shell) && !is_fullscreen(shell)) {
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(shell.window), &width, &height);
        // GTK gives the position in the form that gtk_window_move expects, so create_window can
        // pass the saved values straight back.
        gtk_window_get_position(GTK_WINDOW(shell.window), &x, &y);
        shell.state.width = width;
        shell.state.height = height;
        shell.state.x = x;
        shell.state.y = y;
    }
    save_later(shell);
    // FALSE lets GTK go on with its own handling of the event, which the layout depends on.
    return FALSE;
}

// Only the two modes change here. Width, height and position keep their last normal values, ready
// for the next start.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    shell.state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    save_later(shell);
    return FALSE;
}

// Closing never ends the application: the window hides, the backend goes on.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    save_state_now(shell);
    gtk_widget_hide(shell.window);
    // TRUE stops GTK's default answer, which destroys the window. The widgets in shell stay valid,
    // and show_and_focus can bring the same window back.
    return TRUE;
}

void on_quit_item(GtkMenuItem*, gpointer data) {
    quit(*static_cast<Shell*>(data));
}

// The pixbuf points into kWindowIcon without copying it and has no free function, which works
// because the array lives as long as the program. One row is 32 * 4 = 128 bytes.
void set_icon() {
    // Raw pixels built into the program: no image loader is needed to show them.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(kWindowIcon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                                 kWindowIconSide, kWindowIconSide * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

}  // namespace

// Needs shell.view to exist already, since the view is packed below the menu bar. The bar is built
// before the state is loaded because its height enters the default and minimum sizes.
void create_window(Shell& shell) {
    auto const& settings = manifest::main_window();
    set_icon();

    // The application menu: File > Quit, Ctrl+Q.
    GtkAccelGroup* accels = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* menu = gtk_menu_new();
    // Both items are kept in shell so that set_menu_language can relabel them later.
    shell.file_menu = gtk_menu_item_new_with_mnemonic("_File");
    shell.quit_item = gtk_menu_item_new_with_mnemonic("_Quit");
    gtk_widget_add_accelerator(shell.quit_item, "activate", accels, GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    g_signal_connect(shell.quit_item, "activate", G_CALLBACK(on_quit_item), &shell);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), shell.quit_item);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(shell.file_menu), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), shell.file_menu);

    // The manifest's sizes are the page's: the window is taller by the menu bar.
    gtk_widget_show_all(bar);
    // The bar has to be shown before this, as GTK reports a height of 0 for a hidden widget. The
    // natural height is taken: a bar of 25 pixels turns a page height of 600 into a window height
    // of 625.
    int menu_height = 0;
    gtk_widget_get_preferred_height(bar, nullptr, &menu_height);
    shell.state =
        window_state::load(shell.state_file, settings.width, settings.height + menu_height,
                           settings.min_width, settings.min_height + menu_height);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_add_accel_group(window, accels);
    gtk_window_set_title(window, std::string(settings.title).c_str());
    gtk_window_set_role(window, std::string(settings.label).c_str());
    // The same minimum as the one given to window_state::load, so a restored size is never below
    // what the window manager is told to allow.
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height + menu_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The normal size is set even when a mode follows. Maximising and full screen are requests on
    // top of it, and leaving them returns to this size.
    gtk_window_set_default_size(window, shell.state.width, shell.state.height);
    if (shell.state.x && shell.state.y) gtk_window_move(window, *shell.state.x, *shell.state.y);
    gtk_window_set_decorated(window, shell.state.decorated ? TRUE : FALSE);
    if (shell.state.maximized) gtk_window_maximize(window);
    if (shell.state.fullscreen) gtk_window_fullscreen(window);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // Only the view expands, so all extra height goes to the page and the bar keeps its own.
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // Connected before the window is shown, so the first size and state events are recorded too.
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), &shell);
    g_signal_connect(shell.window, "configure-event", G_CALLBACK(on_configure), &shell);
    g_signal_connect(shell.window, "window-state-event", G_CALLBACK(on_window_state), &shell);

    // Never started hidden, whatever the last run ended with.
    gtk_widget_show_all(shell.window);
    // Keys go to the page from the start, not to the menu bar.
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

// Any tag starting with "pl", such as "pl" or "pl-PL", selects Polish; all others get English.
// Call it after create_window, which makes the items. The underscores still mark mnemonics, and
// Ctrl+Q is the same in both languages.
void set_menu_language(Shell& shell, std::string const& language) {
    bool const polish = language.starts_with("pl");
    gtk_menu_item_set_label(GTK_MENU_ITEM(shell.file_menu), polish ? "_Plik" : "_File");
    gtk_menu_item_set_label(GTK_MENU_ITEM(shell.quit_item), polish ? "_Zakończ" : "_Quit");
}

// Undoes the hiding done on close. A call before create_window does nothing.
void show_and_focus(Shell& shell) {
    if (shell.window == nullptr) return;
    gtk_widget_show(shell.window);
    gtk_window_present(GTK_WINDOW(shell.window));
}

// Writes at once and cancels a waiting delayed save, which would only repeat the same write.
void save_state_now(Shell& shell) {
    if (shell.save_timer != 0) {
        g_source_remove(shell.save_timer);
        shell.save_timer = 0;
    }
    if (shell.window == nullptr) return;
    // No event handler follows the decoration, so it is read at the moment of saving.
    shell.state.decorated = gtk_window_get_decorated(GTK_WINDOW(shell.window)) != FALSE;
    // A failed save is only logged, so closing and quitting go on regardless.
    if (auto saved = window_state::save(shell.state_file, shell.state); !saved) {
        logger()->warn("window state not saved: {}", saved.error().message());
    }
}

void quit(Shell& shell) {
    save_state_now(shell);
    // gtk_main_quit may be called only while a main loop runs.
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace nk::shell
