#include "shell/emitter.hpp"

#include "platform/json.hpp"

namespace nk::shell {
namespace {

// The payload travels as an argument and is parsed in the page: no script text is ever
// assembled from event data.
constexpr char const* kDeliver = "window.__nkEvent?.(name, JSON.parse(payload))";

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> task) {
    // g_idle_add, not g_main_context_invoke: from a worker while the loop has no owner the
    // latter would run the task on the worker itself.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                    drop_task);
}

Status ShellEmitter::broadcast(std::string_view name, std::string const& payload_json) {
    Shell* shell = &shell_;
    post_to_main([shell, name = std::string(name), payload = payload_json] {
        deliver_event(*shell, name, payload);
    });
    return {};
}

void deliver_event(Shell& shell, std::string const& name, std::string const& payload_json) {
    auto const it = shell.listeners.find(name);
    if (it == shell.listeners.end() || it->second.empty()) return;
    deliver_to_page(shell, name, payload_json);
}

void deliver_to_page(Shell& shell, std::string const& name, std::string const& payload_json) {
    if (shell.view == nullptr) return;
    // GVariant strings must be UTF-8.
    auto const valid = [](std::string const& s) {
        return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) != FALSE;
    };
    std::string const safe_name = valid(name) ? name : json::sanitize_utf8(name);
    std::string const safe_payload =
        valid(payload_json) ? payload_json : json::sanitize_utf8(payload_json);

    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(safe_name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(safe_payload.c_str()));
    webkit_web_view_call_async_javascript_function(shell.view, kDeliver, -1,
                                                   g_variant_builder_end(&args), nullptr,
                                                   "app://localhost/", nullptr, nullptr, nullptr);
}

}  // namespace nk::shell
