/*
 * Maps command names to handlers and turns what a handler returns into an Answer. A call enters
 * through dispatch or call, is looked up in a constant table, and has its JSON arguments wrapped
 * in Args, from which the handler decodes what it needs before it starts work. An argument that
 * fails to decode ends the handler with a refusal text, while a failed operation yields an error
 * record. The table itself never changes, so the state that commands share is reached through
 * AppCtx.
 */
#include "commands/dispatch.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/auth.hpp"
#include "commands/downloads.hpp"
#include "commands/orders.hpp"
#include "commands/settings.hpp"
#include "commands/summary.hpp"
#include "config.hpp"
#include "platform/runtime.hpp"
#include "print/manager.hpp"
#include "print/printers.hpp"

namespace nk::commands {
namespace {

using Handler = Answer (*)(AppCtx const& ctx, Args const& args);

// Rows live in a constexpr array for the whole run, so a queued task may keep a pointer to its row
// and use the name in it.
struct Command {
    std::string_view name;
    // When true, dispatch runs the handler on its caller's thread before returning, so a handler
    // that waits for the disk or the network would hold that thread up. call ignores the flag.
    bool at_once;
    Handler handler;
};

// Decodes one argument or ends the handler with the refusal.
#define NK_ARG(var, expr) \
    auto var = (expr);    \
    if (!var) return Answer::refusal(std::move(var).error())

// Copies handles rather than data: the Db copy, for one, shares its connection and mutex with
// ctx.db.
auth::AuthDeps auth_deps(AppCtx const& ctx) {
    return auth::AuthDeps{ctx.api, ctx.db, ctx.settings, ctx.sync_trigger};
}

Answer null_on_success(Status const& st) {
    return Answer::from(st);
}

// The array's size is deduced from the rows. Handlers are lambdas without captures, because only
// those convert to the plain function pointer in Command; what a handler needs must come through
// ctx or its arguments.
constexpr std::array kCommands = {
    Command{"get_app_version", true,
            [](AppCtx const&, Args const&) { return Answer::success(config::kAppVersion); }},
    Command{"print_cards", false,
            [](AppCtx const& ctx, Args const& a) {
                // Arguments are decoded in the order written and the first bad one returns its
                // refusal, so nothing is enqueued unless both are good. The macro leaves a result
                // wrapper in the variable, hence the dereferences below.
                NK_ARG(ids, a.texts("orderIds"));
                NK_ARG(force, a.boolean("force"));
                return Answer::from(ctx.print->enqueue(*ids, *force));
            }},
    Command{"get_printers", false,
            [](AppCtx const&, Args const&) { return Answer::from(print::list_printers()); }},
    Command{"get_print_failures", false,
            [](AppCtx const& ctx, Args const&) {
                // Starts as an empty array, so having no failures is answered with [] and not with
                // null.
                json::ordered out = json::ordered::array();
                for (auto const& f : ctx.print->failures()) out.push_back(f.to_json());
                return Answer::success(std::move(out));
            }},
    Command{"open_summary_pdf", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(id, a.text("orderId"));
                return null_on_success(summary::open_summary_pdf(ctx, *id));
            }},
    Command{"fetch_summary_pdf", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(id, a.text("orderId"));
                NK_ARG(refresh, a.opt_boolean("refresh"));
                // The outer layer is the decoding result, the inner one an optional: a call
                // without a refresh value counts as false and accepts the cached card.
                return Answer::from(summary::fetch_summary_pdf(ctx, *id, refresh->value_or(false)));
            }},
    Command{"check_folder", false,
            [](AppCtx const& ctx, Args const&) {
                return Answer::success(settings::check_folder(ctx).to_json());
            }},
    Command{"update_settings", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(patch, a.value("patch"));
                // The first dereference unwraps the decoding result, the second reaches the JSON
                // value itself.
                return Answer::from(settings::update_settings(ctx, **patch));
            }},
    Command{"get_settings", true,
            [](AppCtx const& ctx, Args const&) {
                return Answer::success(settings::get_settings(ctx));
            }},
    Command{"enqueue_backlog", false,
            [](AppCtx const& ctx, Args const&) {
                // The result holds a bare count, which has no to_json for Answer::from to call, so
                // success and failure are told apart by hand.
                auto n = ctx.downloads.enqueue_backlog();
                return n ? Answer::success(*n) : Answer::failure(n.error());
            }},
    Command{"count_pending_backlog", false,
            [](AppCtx const& ctx, Args const&) {
                auto n = ctx.downloads.count_backlog();
                return n ? Answer::success(*n) : Answer::failure(n.error());
            }},
    Command{"open_download_folder", false,
            [](AppCtx const& ctx, Args const&) {
                return null_on_success(downloads::open_download_folder(ctx));
            }},
    Command{"open_order_folder", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(id, a.text("orderId"));
                return null_on_success(downloads::open_order_folder(ctx, *id));
            }},
    Command{"get_queue_state", false,
            [](AppCtx const& ctx, Args const&) { return Answer::from(ctx.downloads.snapshot()); }},
    Command{"resume_queue", false,
            [](AppCtx const& ctx, Args const&) {
                ctx.downloads.set_paused(false);
                return Answer::success(nullptr);
            }},
    Command{"pause_queue", false,
            [](AppCtx const& ctx, Args const&) {
                ctx.downloads.set_paused(true);
                return Answer::success(nullptr);
            }},
    Command{"cancel_download", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(id, a.text("orderId"));
                NK_ARG(cart, a.opt_integer("cart"));
                // The cart is handed on as an optional, possibly empty; retry_file below decodes
                // it as a required integer instead.
                return null_on_success(ctx.downloads.cancel(*id, *cart));
            }},
    Command{"retry_file", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(id, a.text("orderId"));
                NK_ARG(cart, a.integer("cart"));
                return null_on_success(ctx.downloads.retry_single(*id, *cart));
            }},
    Command{"enqueue_downloads", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(ids, a.texts("orderIds"));
                NK_ARG(force, a.boolean("force"));
                return Answer::from(ctx.downloads.enqueue(*ids, *force));
            }},
    Command{"set_orders_status", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(ids, a.texts("orderIds"));
                NK_ARG(status, a.text("status"));
                return Answer::from(orders::set_orders_status(ctx, *ids, *status));
            }},
    Command{"set_order_status", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(id, a.text("orderId"));
                NK_ARG(status, a.text("status"));
                return null_on_success(orders::set_order_status(ctx, *id, *status));
            }},
    Command{"get_order_statuses", false,
            [](AppCtx const& ctx, Args const&) {
                return Answer::from(orders::get_order_statuses(ctx));
            }},
    Command{"get_licenses", false,
            [](AppCtx const& ctx, Args const&) { return Answer::from(orders::get_licenses(ctx)); }},
    Command{"sync_now", false,
            [](AppCtx const& ctx, Args const&) {
                orders::sync_now(ctx);
                return Answer::success(nullptr);
            }},
    Command{"list_orders", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(params, a.list_params("params"));
                // The parameters are moved because list_orders takes its own copy and overwrites
                // the licence filter in it.
                return Answer::from(orders::list_orders(ctx, std::move(*params)));
            }},
    Command{"restore_session", false,
            [](AppCtx const& ctx, Args const&) {
                // Three outcomes are possible: an error gives a failure, an empty optional gives a
                // success with null, and a session gives a success with its JSON. Having no
                // session to restore is therefore not an error for the caller.
                auto info = auth::restore_session(auth_deps(ctx));
                if (!info) return Answer::failure(info.error());
                return Answer::success(*info ? (*info)->to_json() : json::ordered(nullptr));
            }},
    Command{"logout", false,
            [](AppCtx const& ctx, Args const&) {
                auth::logout(auth_deps(ctx));
                return Answer::success(nullptr);
            }},
    Command{"login", false,
            [](AppCtx const& ctx, Args const& a) {
                NK_ARG(login, a.text("login"));
                NK_ARG(password, a.text("password"));
                return Answer::from(auth::login(auth_deps(ctx), *login, *password));
            }},
};

#undef NK_ARG

// Linear search by exact, case-sensitive name. The first match wins, so a second row with the same
// name would never be reached. The returned pointer stays valid for the whole run.
Command const* find(std::string_view name) {
    for (auto const& c : kCommands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace

Answer Answer::success(json::ordered value) {
    return Answer{true, std::move(value)};
}
Answer Answer::failure(AppError const& error) {
    return Answer{false, error.to_record()};
}
Answer Answer::refusal(std::string text) {
    return Answer{false, json::ordered(std::move(text))};
}
Answer Answer::from(Status const& status) {
    return status ? success(nullptr) : failure(status.error());
}

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

bool is_command(std::string_view name) {
    return find(name) != nullptr;
}

// The name is checked before anything is moved or queued, so on false `reply` has not been called
// and the caller still has to answer. For an at_once command the reply has already run when true
// is returned; for others it may run before or after the return.
bool dispatch(std::shared_ptr<AppCtx const> const& ctx, std::string const& name, json::ordered args,
              Reply reply) {
    auto const* command = find(name);
    if (command == nullptr) return false;
    if (command->at_once) {
        reply(command->handler(*ctx, Args(command->name, args)));
        return true;
    }
    // The task owns all it uses: its copy of the shared_ptr keeps the context alive until the
    // handler is done, and arguments and reply are moved in. References to the parameters would
    // dangle once dispatch returns.
    platform::TaskPool::shared().submit(
        [ctx, command, args = std::move(args), reply = std::move(reply)] {
            reply(command->handler(*ctx, Args(command->name, args)));
        });
    return true;
}

// Unlike dispatch, this answers an unknown name itself, with the refusal text, so the caller gets
// an Answer in either case.
Answer call(std::shared_ptr<AppCtx const> const& ctx, std::string const& name,
            json::ordered const& args) {
    auto const* command = find(name);
    if (command == nullptr) return Answer::refusal(not_found_text(name));
    return command->handler(*ctx, Args(command->name, args));
}

}  // namespace nk::commands
