// The web view: the page served from memory on app://localhost, nothing else ever loaded
// next to the bridge, and WebDriver only when the program was started for it.

#include <libsoup/soup.h>

#include <cstring>

#include <nk/version.hpp>

#include "platform/locale.hpp"
#include "platform/log.hpp"
#include "shell/assets.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"

namespace nk::shell {
namespace {

constexpr char const* kScheme = "app";
constexpr char const* kRoot = "app://localhost/";
// WebDriver's browserName must equal this.
constexpr char const* kAutomationName = "nubo-kesk-gui";

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
    char const* path = webkit_uri_scheme_request_get_path(request);
    auto answer = assets::serve(assets::embedded(), path != nullptr ? path : "/",
                                manifest::app_manifest().csp);
    auto const size = static_cast<gint64>(answer.body.size());
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    if (answer.csp) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", answer.csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The message handler cannot tell which page sent a message, so only the app's own page may
// ever be shown: navigations elsewhere (links, dropped files, scripts) and new windows are
// refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            char const* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_app_address(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                platform::log::get("nk_downloader_lib::shell")
                    ->warn("navigation refused: {}", uri != nullptr ? uri : "");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// A page reload starts with no subscriptions.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->listeners.clear();
}

// The page cannot close a window it did not open, so this comes from WebDriver ending its
// session: the program ends with it. Anything else acts like the window's close button.
void on_view_close(WebKitWebView*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.automation) {
        quit(shell);
        return;
    }
    save_state_now(shell);
    gtk_widget_hide(shell.window);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

bool is_app_address(char const* uri) {
    if (uri == nullptr) return false;
    std::string_view const text(uri);
    return text == "app://localhost" || text.starts_with(kRoot);
}

void create_web_view(Shell& shell) {
    // Nothing of the page is kept between runs: no cookies, storage or caches on disk.
    shell.web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(shell.web_context, kScheme, on_app_request, &shell,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    if (shell.automation) {
        webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
        g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(on_automation_started),
                         &shell);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    install_bridge(shell, manager);

    shell.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "settings", settings,
                     "user-content-manager", manager, "is-controlled-by-automation",
                     shell.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(manager);

    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
}

void set_languages(Shell& shell) {
    // WebKit takes navigator.language from LC_CTYPE, which may be "C". The system's language
    // is named instead, whatever the settings fix: it decides the date format, and the page
    // resolves its "system" choice from it as the backend does.
    auto const tags = platform::locale::web_view_languages();
    std::vector<char const*> list;
    for (auto const& tag : tags) list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(shell.web_context, list.data());
}

void load_page(Shell& shell) {
    webkit_web_view_load_uri(shell.view, kRoot);
}

}  // namespace nk::shell
