// The page's one channel to the program: {cmd, args} in, {ok, value} or {ok: false, error}
// out. Shell services answer here on the main thread; the application's commands go to the
// dispatcher, whose answers may come from any thread.

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "platform/fd.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "shell/emitter.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"
#include "shell/update.hpp"

namespace nk::shell {
namespace {

// The page reaches the handler under this name; the signal detail "::nk" in install_bridge has to
// match it.
constexpr char const* kHandlerName = "nk";

// One call of the page waiting for its answer; touched and freed on the main thread only.
struct Pending {
    // One reference is held on each of the two pointers, taken in on_message and dropped in
    // answer_text. They keep both alive after the signal handler has returned.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Ends a call: sends `text`, which must be JSON, then drops both references and frees `pending`.
// It may therefore run only once for each Pending, and nobody may touch the pointer afterwards.
void answer_text(Pending* pending, std::string const& text) {
    JSCValue* value = jsc_value_new_from_json(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

// Success gives {"ok": true, "value": ...}, a refusal {"ok": false, "error": ...}; the page tells
// them apart by `ok`.
json::ordered envelope(commands::Answer const& answer) {
    json::ordered out = json::ordered::object();
    out["ok"] = answer.ok;
    out[answer.ok ? "value" : "error"] = answer.value;
    return out;
}

void answer_now(Pending* pending, json::ordered const& envelope) {
    answer_text(pending, json::dump(envelope));
}

// A reply the dispatcher may call on any thread: it carries only a pointer and text across.
commands::Reply make_reply(Pending* pending) {
    // The answer becomes text on the replying thread, while `pending` is dereferenced only in the
    // posted task. The reply must be called once: a second call would reach a freed Pending, and
    // without one the page keeps waiting.
    return [pending](commands::Answer answer) {
        post_to_main(
            [pending, text = json::dump(envelope(answer))] { answer_text(pending, text); });
    };
}

commands::Answer invalid_args(std::string_view key, std::string_view command,
                              std::string_view why) {
    return commands::Answer::refusal(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

// ---- shell services ----

commands::Answer event_listen(Shell& shell, json::ordered const& args, std::string_view cmd) {
    // The page picks the handler number itself and gets it back as the id to pass to
    // event_unlisten later. deliver_event only asks whether an event has such numbers, it does not
    // send them.
    auto const event = args.find("event");
    if (event == args.end() || !event->is_string())
        return invalid_args("event", cmd, "expected a string");
    auto const handler = args.find("handler");
    // A missing handler and one that is no integer both end as nullopt and get the same refusal.
    auto const id = handler == args.end() ? std::nullopt : json::as_i64(*handler);
    if (!id) return invalid_args("handler", cmd, "expected an integer");
    shell.listeners[event->get<std::string>()].insert(*id);
    return commands::Answer::success(*id);
}

// Removing an unknown event or id still succeeds, so the page may unlisten twice without an error.
commands::Answer event_unlisten(Shell& shell, json::ordered const& args, std::string_view cmd) {
    auto const event = args.find("event");
    if (event == args.end() || !event->is_string())
        return invalid_args("event", cmd, "expected a string");
    auto const handler = args.find("eventId");
    auto const id = handler == args.end() ? std::nullopt : json::as_i64(*handler);
    if (!id) return invalid_args("eventId", cmd, "expected an integer");
    if (auto it = shell.listeners.find(event->get<std::string>()); it != shell.listeners.end()) {
        it->second.erase(*id);
        // An event without listeners loses its entry, so the map does not grow with names that are
        // no longer used.
        if (it->second.empty()) shell.listeners.erase(it);
    }
    return commands::Answer::success(nullptr);
}

commands::Answer write_log(json::ordered const& args, std::string_view cmd) {
    auto const level = args.find("level");
    auto const n = level == args.end() ? std::nullopt : json::as_i64(*level);
    // The range check has to stand before the table lookup below, which uses level - 1 as its
    // index: 1 is Trace at index 0, 5 is Error at index 4.
    if (!n || *n < 1 || *n > 5) return invalid_args("level", cmd, "expected 1 to 5");
    auto const message = args.find("message");
    if (message == args.end() || !message->is_string())
        return invalid_args("message", cmd, "expected a string");
    std::string target = "webview";
    if (auto t = args.find("target");
        t != args.end() && t->is_string() && !t->get<std::string>().empty()) {
        target = t->get<std::string>();
    }
    using platform::log::Level;
    static constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                        Level::Error};
    // The page's text goes in as an argument, not as the format, so braces in it are printed as
    // they are.
    platform::log::get(target)->log(kLevels[*n - 1], "{}", message->get<std::string>());
    return commands::Answer::success(nullptr);
}

// What the response handler needs to answer; created in open_dialog and deleted in
// on_dialog_response.
struct DialogCall {
    Pending* pending;
    bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    // Stays null when the operator cancels, which the page receives as a success with the value
    // null and not as an error.
    json::ordered value = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // With `multiple` the value is an array even for a single file; otherwise it is a plain
        // string.
        if (call->multiple) {
            value = json::ordered::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f != nullptr; f = f->next) {
                value.push_back(std::string(static_cast<char*>(f->data)));
            }
            // GTK hands over both the list and the names in it, so both are freed here.
            g_slist_free_full(files, g_free);
        } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
            value = std::string(file);
            g_free(file);
        }
    }
    answer_now(call->pending, envelope(commands::Answer::success(std::move(value))));
    delete call;
    // Drops the reference that gtk_file_chooser_native_new gave to open_dialog; it was kept until
    // now because the dialog had to outlive that function.
    g_object_unref(dialog);
}

// Answers later, when the operator closes the picker.
std::optional<commands::Answer> open_dialog(Shell& shell, json::ordered const& args,
                                            std::string_view cmd, Pending* pending) {
    json::ordered options = json::ordered::object();
    if (auto o = args.find("options"); o != args.end() && !o->is_null()) {
        if (!o->is_object()) return invalid_args("options", cmd, "expected an object");
        options = *o;
    }
    // An option that is missing or of the wrong type counts as false, or as empty text in `text`
    // below, and does not refuse the call.
    auto flag = [&](char const* key) {
        auto const it = options.find(key);
        return it != options.end() && it->is_boolean() && it->get<bool>();
    };
    auto text = [&](char const* key) -> std::string {
        auto const it = options.find(key);
        return it != options.end() && it->is_string() ? it->get<std::string>() : std::string{};
    };
    bool const directory = flag("directory");
    bool const multiple = flag("multiple");
    std::string const title = text("title");
    std::string const start = text("defaultPath");

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(shell.window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    if (!start.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here on the response handler owns both `call` and the duty to answer `pending`. The
    // refusals above return an answer instead, and the caller sends it.
    auto* call = new DialogCall{.pending = pending, .multiple = multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return std::nullopt;
}

// Starts this program afresh in place of this process (after an installed update).
commands::Answer restart(Shell& shell) {
    // A successful execv discards this process's memory without running destructors or exit
    // handlers, so state, log and stdio buffers have to be written out before it.
    save_state_now(shell);
    platform::log::get("nk_downloader_lib::shell")->info("restarting");
    platform::log::flush();
    std::fflush(nullptr);
    // The pointers refer to the strings in shell.argv, which stay in place until the call; execv
    // needs the closing null.
    std::vector<char*> argv;
    for (auto& arg : shell.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Nothing of this image may outlive the exec: the web processes must see their connection
    // close and end, and the locks must be free for the new image to take.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used when the kernel refuses the range call. Numbers that are not open just make fcntl
        // fail, which is ignored. Both ways only mark descriptors to be closed on exec, so they
        // remain usable should execv fail.
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // After an installed update the link names the replaced file with " (deleted)" behind;
    // the new program stands at the plain name.
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (constexpr std::string_view kGone = " (deleted)"; self.ends_with(kGone)) {
        // "/opt/app (deleted)" becomes "/opt/app".
        self.resize(self.size() - kGone.size());
    }
    ::execv(ec ? "/proc/self/exe" : self.c_str(), argv.data());
    // Reached only when execv failed, since it does not return on success; the page then gets the
    // reason and the program runs on.
    return commands::Answer::refusal(platform::errno_text("restart failed", errno));
}

// A returned answer is sent by the caller. Nothing returned means that `pending` was passed on and
// will be answered later, so the caller must not touch it again.
std::optional<commands::Answer> shell_command(Shell& shell, std::string const& name,
                                              json::ordered const& args, Pending* pending) {
    if (name == "plugin:event|listen") return event_listen(shell, args, name);
    if (name == "plugin:event|unlisten") return event_unlisten(shell, args, name);
    if (name == "plugin:log|log") return write_log(args, name);
    if (name == "plugin:dialog|open") return open_dialog(shell, args, name, pending);
    if (name == "plugin:updater|check") {
        check_for_update(shell, make_reply(pending));
        return std::nullopt;
    }
    if (name == "plugin:updater|download_and_install") {
        install_update(shell, args, make_reply(pending));
        return std::nullopt;
    }
    if (name == "plugin:process|restart") return restart(shell);
    // Covers a name that the permission check lets through but that has no branch above.
    return commands::Answer::refusal(commands::not_found_text(name));
}

void dispatch_call(Shell& shell, std::string const& name, json::ordered args, Pending* pending) {
    // A false result is read as an unknown command, and the refusal is sent here. This relies on
    // dispatch not having called the reply in that case, as `pending` would be answered twice.
    if (!commands::dispatch(shell.ctx, name, std::move(args), make_reply(pending))) {
        answer_now(pending, envelope(commands::Answer::refusal(commands::not_found_text(name))));
    }
}

// Unpacks the message, checks the sender, then sends the call to a shell service or the
// dispatcher. Each path returns TRUE, which tells WebKit that the reply is taken care of, even if
// the answer comes later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    auto* pending =
        new Pending{.reply = webkit_script_message_reply_ref(reply),
                    .context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    auto refuse = [&](std::string text) {
        answer_now(pending, envelope(commands::Answer::refusal(std::move(text))));
        return TRUE;
    };

    std::string name;
    json::ordered args = json::ordered::object();
    if (!jsc_value_is_object(message)) return refuse("invalid message: expected {cmd, args}");
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    // A `cmd` that is no string leaves the name empty and is refused below like a missing one.
    if (jsc_value_is_string(cmd)) {
        char* text = jsc_value_to_string(cmd);
        name = text;
        g_free(text);
    }
    g_object_unref(cmd);
    if (name.empty()) return refuse("invalid message: expected {cmd, args}");

    JSCValue* raw_args = jsc_value_object_get_property(message, "args");
    // Missing or null args count as an empty object, so commands without arguments need not send
    // any.
    if (!jsc_value_is_undefined(raw_args) && !jsc_value_is_null(raw_args)) {
        // JSON, not to_string: a NUL inside a text would cut it.
        char* text = jsc_value_to_json(raw_args, 0);
        auto parsed = json::parse_strict(text != nullptr ? text : "");
        g_free(text);
        if (!parsed || !parsed->is_object()) {
            g_object_unref(raw_args);
            return refuse(fmt::format("invalid args for command `{}`: expected an object", name));
        }
        args = std::move(*parsed);
    }
    g_object_unref(raw_args);

    // Only the app's own page may use the bridge (not the empty view before it loads).
    if (!is_app_address(webkit_web_view_get_uri(shell.view))) {
        return refuse(permissions::refusal_text(name));
    }
    // Shell services are handled before the test for shell.ctx, so they work while setup is still
    // running.
    if (permissions::is_shell_command(name)) {
        permissions::Caller const caller{
            .local = true, .window_label = "main", .webview_label = "main"};
        if (!permissions::check(permissions::app_table(), name, caller)) {
            return refuse(permissions::refusal_text(name));
        }
        if (auto answer = shell_command(shell, name, args, pending)) {
            answer_now(pending, envelope(*answer));
        }
        return TRUE;
    }

    // Until setup has provided the context, calls are parked with their arguments and `pending`;
    // the page just waits longer for its answer.
    if (!shell.ctx) {
        shell.calls_waiting_for_setup.emplace_back(
            [&shell, name, args = std::move(args), pending]() mutable {
                dispatch_call(shell, name, std::move(args), pending);
            });
        return TRUE;
    }
    dispatch_call(shell, name, std::move(args), pending);
    return TRUE;
}

}  // namespace

// To be called once shell.ctx is set, since the parked calls go straight to the dispatcher without
// testing it. The list is moved out first, so a call parked during the run cannot disturb the
// loop; the calls run in order of arrival.
void dispatch_waiting_calls(Shell& shell) {
    auto calls = std::move(shell.calls_waiting_for_setup);
    shell.calls_waiting_for_setup.clear();
    for (auto& call : calls) call();
}

// The signal keeps the address of `shell`, so `shell` must outlive the manager's signals.
void install_bridge(Shell& shell, WebKitUserContentManager* manager) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::nk", G_CALLBACK(on_message),
                     &shell);
}

}  // namespace nk::shell
