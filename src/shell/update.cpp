/*
 * Looks for a newer version of the program and installs it, for requests that come from the page.
 * Both entry points start on the main thread, hand the network work to a spawned task and return
 * at once. A found offer is posted back to the main thread and stored in the shell under a fresh
 * id; install_update later looks it up by that id. The map of offers, the id counter and the
 * installing flag are touched only on the main thread and so need no lock. Each request ends in
 * one reply, which for a failure carries the error's text.
 */
#include "shell/update.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/updater.hpp"
#include "shell/emitter.hpp"
#include "shell/manifest.hpp"

namespace nk::shell {
namespace {

using Clock = std::chrono::steady_clock;
// Progress reaches the page at most this often; the chunk lengths in between are summed.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

auto updater_logger() {
    return platform::log::get("nk_downloader_lib::updater");
}

// A variable of the environment when set and not empty, else the manifest's value.
std::string from_env(char const* name, std::string_view fallback) {
    char const* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(fallback);
}

// Like the service address, the update address and its key can be named by the environment
// (a publisher's test channel, the end-to-end tests).
platform::updater::Config config() {
    auto const& m = manifest::app_manifest();
    // Only the first endpoint of the manifest is used, so the list must not be empty.
    return platform::updater::Config{.endpoint = from_env("NK_UPDATE_URL", m.updater.endpoints[0]),
                                     .pubkey = from_env("NK_UPDATE_PUBKEY", m.updater.pubkey),
                                     .current_version = std::string(m.version)};
}

Result<platform::http::Client> client() {
    auto roots = platform::http::extra_roots_from_env();
    // Extra roots that cannot be read stop the request here; it does not go on without them.
    if (!roots) return fail(roots.error());
    return platform::http::Client::create({.follow_redirects = true, .extra_roots = *roots});
}

// An absent text becomes an explicit null, so the page finds the key in every answer.
json::ordered optional_text(std::optional<std::string> const& text) {
    return text ? json::ordered(*text) : json::ordered(nullptr);
}

// The running program's file. Once replaced, the link names it with " (deleted)" behind.
Result<std::filesystem::path> program_file() {
    // With the error code passed in, a failing read gives a refusal for the page and does not
    // throw.
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(AppError::io(ec.message()));
    return path;
}

}  // namespace

void check_for_update(Shell& shell, commands::Reply reply) {
    auto const cfg = config();
    // The shell is captured by reference and must outlive the task; run never deletes it. The
    // configuration is a copy, so the version reported later is the one that was checked against.
    platform::spawn([&shell, cfg, reply = std::move(reply)](std::stop_token stop) {
        auto http = client();
        auto found = http ? platform::updater::check(*http, cfg, stop)
                          : Result<std::optional<platform::updater::Offer>>(fail(http.error()));
        if (!found) {
            updater_logger()->warn("Sprawdzanie aktualizacji: {}", found.error().message());
            reply(commands::Answer::refusal(found.error().message()));
            return;
        }
        // Two layers: the outer result says whether the check worked, the inner optional whether
        // it found anything. Null tells the page that there is no update.
        if (!*found) {
            reply(commands::Answer::success(nullptr));
            return;
        }
        // Offers are kept on the main thread; the answer leaves from there.
        auto offer = std::make_shared<platform::updater::Offer>(std::move(**found));
        // std::function needs a callable that can be copied; with the offer behind a shared
        // pointer, such copies do not duplicate it.
        post_to_main([&shell, cfg, offer, reply] {
            // Each successful find takes a new number, starting from 1. Two checks that find the
            // same version give ids 1 and 2, and both stay valid for install_update.
            auto const rid = shell.next_update_rid++;
            json::ordered value = json::ordered::object();
            value["rid"] = rid;
            value["currentVersion"] = cfg.current_version;
            value["version"] = offer->version;
            value["date"] = optional_text(offer->date);
            value["body"] = optional_text(offer->body);
            shell.update_offers[rid] = *offer;
            updater_logger()->info("Dostępna aktualizacja {}", offer->version);
            reply(commands::Answer::success(std::move(value)));
        });
    });
}

void install_update(Shell& shell, json::ordered const& args, commands::Reply reply) {
    std::int64_t rid = 0;
    // Kept apart from the value, so that a given rid of 0 is looked up and refused as unknown, not
    // reported as a missing argument.
    bool has_rid = false;
    if (auto const it = args.find("rid"); it != args.end()) {
        if (auto const value = json::as_i64(*it)) {
            rid = *value;
            has_rid = true;
        }
    }
    auto const channel_arg = args.find("onEvent");
    if (!has_rid || channel_arg == args.end() || !channel_arg->is_string()) {
        reply(commands::Answer::refusal(
            "invalid args for command `plugin:updater|download_and_install`: expected {rid, "
            "onEvent}"));
        return;
    }
    auto const offer = shell.update_offers.find(rid);
    if (offer == shell.update_offers.end()) {
        reply(commands::Answer::refusal("no update is pending"));
        return;
    }
    // The flag is tested here and set below within one call on the main thread, so a second
    // request cannot slip in between.
    if (shell.installing_update) {
        reply(commands::Answer::refusal("an update is already being installed"));
        return;
    }
    // Resolved before the flag is set: a failure here can simply return, with nothing to reset.
    auto target = program_file();
    if (!target) {
        reply(commands::Answer::refusal(target.error().message()));
        return;
    }
    shell.installing_update = true;
    // Copied out because args is only borrowed for this call, while the task goes on after it
    // returns.
    auto const channel = channel_arg->get<std::string>();
    // The offer is copied too, so the task does not depend on the map, which later checks may
    // extend.
    platform::spawn([&shell, cfg = config(), offer = offer->second, target = *target, channel,
                     reply = std::move(reply)](std::stop_token stop) {
        // The payload becomes text on the worker thread; only the delivery to the page has to run
        // on the main thread.
        auto send = [&shell, channel](json::ordered const& payload) {
            post_to_main([&shell, channel, text = json::dump(payload)] {
                deliver_to_page(shell, channel, text);
            });
        };
        // The callbacks below hold references to these locals, so they may be called only while
        // this task is running.
        std::size_t unsent = 0;
        auto last_sent = Clock::now();
        auto flush = [&] {
            // Avoids a Progress event of length 0, for instance when the last chunk has just been
            // sent and finished flushes again.
            if (unsent == 0) return;
            send({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
            unsent = 0;
            last_sent = Clock::now();
        };
        platform::updater::Progress progress{
            .started =
                [&](std::optional<std::int64_t> length) {
                    json::ordered data = json::ordered::object();
                    // Null when the length is not known; the page then has no total to measure the
                    // chunks against.
                    data["contentLength"] = length ? json::ordered(*length) : json::ordered();
                    send({{"event", "Started"}, {"data", data}});
                },
            .chunk =
                [&](std::size_t length) {
                    // If the last event went out at 0 ms and chunks of 16000 bytes arrive at 40,
                    // 80 and 120 ms, the first two are only added up and the third sends one event
                    // with 48000.
                    unsent += length;
                    if (Clock::now() - last_sent >= kProgressEvery) flush();
                },
            .finished =
                [&] {
                    // Sends what has gathered since the last event; without it the chunk lengths
                    // the page adds up would fall short of the total.
                    flush();
                    send({{"event", "Finished"}});
                },
        };
        auto http = client();
        Status installed =
            http ? platform::updater::install(*http, cfg, offer, target, progress, stop)
                 : Status(fail(http.error()));
        if (installed) {
            updater_logger()->info("Zainstalowano aktualizację {}", offer.version);
        } else {
            updater_logger()->error("Instalacja aktualizacji {}: {}", offer.version,
                                    installed.error().message());
        }
        std::string const failure = installed ? std::string() : installed.error().message();
        post_to_main([&shell, failure, reply] {
            // Cleared after a failure as well, and the offer stays in the map, so the page can try
            // the same rid again.
            shell.installing_update = false;
            reply(failure.empty() ? commands::Answer::success(nullptr)
                                  : commands::Answer::refusal(failure));
        });
    });
}

}  // namespace nk::shell
