// The helper programs' listeners: nk-devhost and nk-fake-service.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/devhost_process.hpp"
#include "support/fake_process.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace nk::test {
namespace {

using namespace std::chrono_literals;

// Two of them on one port would split the requests between them: a command could be answered
// from the other one's store.
TEST(ToolListeners, RefuseAPortAlreadyInUse) {
    FakeService service;
    TempDir const first_home;
    TempDir const second_home;
    struct Case {
        char const* name;
        char const* program;
        // Starts the first one on any free port (port 0) and gives its port.
        std::function<int(std::shared_ptr<void>&)> start_first;
    };
    Case const cases[] = {
        {"nk-devhost", NK_DEVHOST_PATH,
         [&](std::shared_ptr<void>& keep) {
             auto host = std::make_shared<DevhostProcess>(first_home.path(), service.base_url());
             EXPECT_TRUE(host->listening()) << host->output();
             keep = host;
             return host->port();
         }},
        // The tool's listener is the fake service's own.
        {"nk-fake-service", NK_FAKE_SERVICE_PATH,
         [](std::shared_ptr<void>& keep) {
             auto other = std::make_shared<FakeService>();
             keep = other;
             return other->service_port();
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<void> first;
        int const port = c.start_first(first);
        ASSERT_GT(port, 0);
        auto const second = run_child({c.program, "--port", std::to_string(port)},
                                      {"XDG_CONFIG_HOME=" + (second_home / "config").string(),
                                       "XDG_DATA_HOME=" + (second_home / "data").string(),
                                       "XDG_STATE_HOME=" + (second_home / "state").string(),
                                       "NK_API_BASE=" + service.base_url()},
                                      10s);
        EXPECT_FALSE(second.timed_out) << "it listened beside the first one";
        EXPECT_GT(second.exit_code, 0) << second.output;
        EXPECT_NE(second.output.find(fmt::format("127.0.0.1:{} is already in use", port)),
                  std::string::npos)
            << second.output;
        EXPECT_EQ(second.output.find("listening"), std::string::npos) << second.output;
        // Refused before anything of the backend starts: no store, no lock, no loops.
        EXPECT_FALSE(std::filesystem::exists(second_home / "data")) << second.output;
    }
}

}  // namespace
}  // namespace nk::test
