// The least a window needs to show the page: GTK 3 + WebKitGTK, the built page read into
// memory at start and served on app://localhost, and a bridge that answers from fixed values
// (no saved session, default settings), so that the page reaches the sign-in screen. No
// backend, no menu, no saved window state. window_bench measures the program against it.
//
//   nk-bare-window DIST_FOLDER [--automation]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// Same name in the bench's WebDriver capabilities.
constexpr char const* kAutomationName = "nk-bare-window";

// Keys are absolute URL paths such as "/index.html". The transparent std::less<> lets on_request
// look up a string_view without building a string. Responses borrow the bytes held here, so the
// map must not change once the main loop runs.
std::map<std::string, std::string, std::less<>> g_files;
// Set once in main before the loop starts; on_create_view hands this same view to the automation
// session.
WebKitWebView* g_view = nullptr;

void load_files(fs::path const& dist) {
    for (auto const& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        // dist/assets/app.js becomes the key "/assets/app.js"; generic_string keeps the separators
        // as forward slashes, as in a URL.
        g_files["/" + fs::relative(item.path(), dist).generic_string()] = body.str();
    }
}

// The match is on the exact, case-sensitive suffix, and other suffixes are served as plain bytes.
// on_request passes the key it found, not the path asked for, so a fallback to the index page is
// typed as HTML.
char const* media_type(std::string_view path) {
    auto ends = [&](std::string_view s) { return path.ends_with(s); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    char const* asked = webkit_uri_scheme_request_get_path(request);
    auto it = g_files.find(std::string_view(asked != nullptr ? asked : "/"));
    // A path with no file gets the index page. "/" itself takes this way, since no key is a bare
    // slash. main refuses to start without /index.html, so the iterator is valid from here on.
    if (it == g_files.end()) it = g_files.find(std::string_view("/index.html"));
    // The stream does not copy the bytes and gets no destroy function: it reads straight from the
    // string in g_files.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(it->second.data(), it->second.size(), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(it->second.size()));
    webkit_uri_scheme_response_set_content_type(response, media_type(it->first));
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the references made in this function; WebKit holds its own for as long as it
    // is still sending.
    g_object_unref(response);
    g_object_unref(stream);
}

// The page's startup calls, answered as the program answers them for a fresh user.
std::string answer(std::string_view cmd) {
    if (cmd == "get_settings") {
        return R"({"ok":true,"value":{"downloadFolder":null,"autoDownload":false,)"
               R"("autoExtract":true,"deleteZipAfterExtract":false,"concurrency":3,)"
               R"("theme":"system","locale":"system","selectedLicenses":[],)"
               R"("printerName":null,"printingEnabled":false,"autoPrint":false}})";
    }
    if (cmd == "get_app_version") return R"({"ok":true,"value":"3.1.1"})";
    if (cmd == "plugin:event|listen") return R"({"ok":true,"value":0})";
    return R"({"ok":true,"value":null})";  // restore_session: no saved session
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    // The returned string is owned here and freed below. A message object without "cmd" yields the
    // text "undefined", which answer treats like any unknown command: success with a null value.
    char* name = jsc_value_to_string(cmd);
    // The reply has to be built in the script context the message came from.
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer(name).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_free(name);
    g_object_unref(cmd);
    // TRUE tells WebKit that the reply has been taken care of.
    return TRUE;
}

// A new WebDriver session asks for a view. It gets the one already on screen, which must have been
// created with is-controlled-by-automation set.
WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) {
    return g_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nk-bare-window DIST_FOLDER [--automation]\n");
        return 2;
    }
    // The flag counts only as the second argument, and it is read before gtk_init, which may take
    // arguments out of argv.
    bool const automation = argc > 2 && std::string_view(argv[2]) == "--automation";
    gtk_init(&argc, &argv);
    load_files(argv[1]);
    if (g_files.find(std::string_view("/index.html")) == g_files.end()) {
        std::fprintf(stderr, "nk-bare-window: no index.html in %s\n", argv[1]);
        return 1;
    }

    // An ephemeral context keeps no website data on disk, so each start meets the page as a first
    // visit.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "app");
    // Under a "C" locale navigator.language would be "C" and the page's Intl would throw.
    char const* languages[] = {"en", nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The name "nk" must equal the detail of the signal connected below, or on_message is not
    // called.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "nk", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::nk", G_CALLBACK(on_message),
                     nullptr);
    // These properties can be set only at construction, hence g_object_new with all three instead
    // of setters afterwards.
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", manager,
                                          "is-controlled-by-automation", automation, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(g_view, "close", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    // Loading comes last, when the scheme, the bridge and the view are all in place. The path is
    // "/", so on_request answers with the index page.
    webkit_web_view_load_uri(g_view, "app://localhost/");
    gtk_main();
    return 0;
}
