// nk-fake-service: the fake order service with a demo account on 127.0.0.1, so that the
// application can be tried without a real account:
//   nk-fake-service --port 8787
//   NK_API_BASE=http://127.0.0.1:8787/api/downloader2 nubo-kesk-gui

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "fake_service/demo.hpp"

int main(int argc, char** argv) {
    int port = 8787;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            try {
                port = std::stoi(argv[++i]);
            } catch (std::exception const&) {
                port = -1;
            }
            if (port < 0 || port > 65535) {
                fmt::print(stderr, "nk-fake-service: invalid port {}\n", argv[i]);
                return 2;
            }
        } else {
            fmt::print(stderr, "usage: nk-fake-service [--port N]\n");
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    // Block the stop signals before any thread starts, then wait for one below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        nk::test::FakeService service({.tls = std::nullopt, .service_port = port});
        int const orders = nk::tools::load_demo_account(service);
        fmt::print("nk-fake-service listening\n");
        fmt::print("  service:  {}\n", service.base_url());
        fmt::print("  files:    http://127.0.0.1:{}\n", service.files_port());
        fmt::print("  login:    {}\n", nk::test::FakeService::kLogin);
        fmt::print("  password: {}\n", nk::test::FakeService::kPassword);
        fmt::print("  orders:   {}\n", orders);
        fmt::print("Start the application with NK_API_BASE={}\n", service.base_url());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&signals, &sig);
        fmt::print("nk-fake-service: stopping\n");
    } catch (std::exception const& e) {
        fmt::print(stderr, "nk-fake-service: {}\n", e.what());
        return 1;
    }
    return 0;
}
