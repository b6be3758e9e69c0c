// nk-fake-service: the fake order service with a demo account on 127.0.0.1, so that the
// application can be tried without a real account:
//   nk-fake-service --port 8787 [--drip ORDER_ID:MS]... [--log-requests]
//                   [--new-order-every SECONDS]
//   NK_API_BASE=http://127.0.0.1:8787/api/downloader2 nubo-kesk-gui
// Signals steer it from scripts: SIGUSR1 revokes every token issued so far (the next
// authenticated call and its refresh fail), SIGUSR2 turns a 1500 ms pause before every service
// reply on or off. SIGINT or SIGTERM stops it. With --log-requests every request it receives
// is printed as a line "nk-fake-service: request HOST METHOD PATH" (within 0.1 s), so that a
// script can tell what the application fetched.

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fake_service/demo.hpp"
#include "loopback_listen.hpp"

namespace {

// A whole number of seconds, 1 or more.
std::optional<std::chrono::seconds> parse_seconds(std::string const& text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    auto const seconds = std::stol(text);
    if (seconds < 1) return std::nullopt;
    return std::chrono::seconds{seconds};
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8787;
    // Orders whose archives download slowly: id -> time over which each archive is sent.
    std::map<std::string, std::chrono::milliseconds> drips;
    bool log_requests = false;
    // The pace of new orders, so that automatic downloading and printing can be watched.
    std::optional<std::chrono::seconds> new_order_every;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--drip" && i + 1 < argc) {
            std::string const value = argv[++i];
            auto const colon = value.find(':');
            long long ms = -1;
            try {
                if (colon != std::string::npos) ms = std::stoll(value.substr(colon + 1));
            } catch (std::exception const&) {
                ms = -1;
            }
            if (colon == 0 || ms < 0) {
                fmt::print(stderr, "nk-fake-service: --drip takes ORDER_ID:MS, not {}\n", value);
                return 2;
            }
            drips[value.substr(0, colon)] = std::chrono::milliseconds{ms};
        } else if (arg == "--log-requests") {
            log_requests = true;
        } else if (arg == "--new-order-every" && i + 1 < argc) {
            std::string const value = argv[++i];
            auto const seconds = parse_seconds(value);
            if (!seconds) {
                fmt::print(stderr,
                           "nk-fake-service: --new-order-every takes a number of seconds (1 or "
                           "more), not '{}'\n",
                           value);
                return 2;
            }
            new_order_every = *seconds;
        } else if (arg == "--port" && i + 1 < argc) {
            auto const parsed = nk::tools::parse_port(argv[++i]);
            if (!parsed) {
                fmt::print(stderr, "nk-fake-service: {}\n", parsed.error());
                return 2;
            }
            port = *parsed;
        } else {
            fmt::print(stderr,
                       "usage: nk-fake-service [--port N] [--drip ORDER_ID:MS]... "
                       "[--log-requests] [--new-order-every SECONDS]\n"
                       "  --drip spreads each archive of the order over MS milliseconds\n"
                       "  --log-requests prints every request received\n"
                       "  --new-order-every adds a new order with its archives and card at that "
                       "pace\n"
                       "  SIGUSR1 revokes every token; SIGUSR2 toggles a 1500 ms reply latency\n");
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    // Block the signals before any thread starts, so that only the sigwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        nk::test::FakeService service({.tls = std::nullopt, .service_port = port});
        int const orders = nk::tools::load_demo_account(service, drips);
        fmt::print("nk-fake-service listening\n");
        fmt::print("  service:  {}\n", service.base_url());
        fmt::print("  files:    http://127.0.0.1:{}\n", service.files_port());
        fmt::print("  login:    {}\n", nk::test::FakeService::kLogin);
        fmt::print("  password: {}\n", nk::test::FakeService::kPassword);
        fmt::print("  orders:   {}\n", orders);
        if (new_order_every) fmt::print("  a new order every {} s\n", new_order_every->count());
        fmt::print("Start the application with NK_API_BASE={}\n", service.base_url());
        std::fflush(stdout);
        std::optional<nk::tools::NewOrderTimer> new_orders;
        if (new_order_every) {
            new_orders.emplace(service, *new_order_every, [](std::string const& id) {
                fmt::print("nk-fake-service: new order {}\n", id);
                std::fflush(stdout);
            });
        }
        constexpr std::chrono::milliseconds kLatency{1500};
        bool slow = false;
        std::size_t logged = 0;
        for (;;) {
            int sig = 0;
            if (log_requests) {
                timespec const tick{0, 100'000'000};
                sig = sigtimedwait(&signals, nullptr, &tick);
                auto const seen = service.requests();
                for (; logged < seen.size(); ++logged) {
                    auto const& r = seen[logged];
                    fmt::print("nk-fake-service: request {} {} {}\n", r.host, r.method, r.path);
                }
                std::fflush(stdout);
                if (sig <= 0) continue;
            } else if (sigwait(&signals, &sig) != 0) {
                continue;
            }
            if (sig == SIGUSR1) {
                service.revoke_all_tokens();
                fmt::print("nk-fake-service: every token revoked\n");
            } else if (sig == SIGUSR2) {
                slow = !slow;
                service.set_latency(slow ? kLatency : std::chrono::milliseconds{0});
                fmt::print("nk-fake-service: latency {}\n",
                           slow ? fmt::format("{} ms", kLatency.count()) : std::string("off"));
            } else {
                break;
            }
            std::fflush(stdout);
        }
        fmt::print("nk-fake-service: stopping\n");
    } catch (std::exception const& e) {
        fmt::print(stderr, "nk-fake-service: {}\n", e.what());
        return 1;
    }
    return 0;
}
