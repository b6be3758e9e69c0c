// The helper programs: nk-devhost's and nk-fake-service's listeners, the demo's cards.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/devhost_process.hpp"
#include "support/fake_documents.hpp"
#include "support/fake_process.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace nk::test {
namespace {

using namespace std::chrono_literals;

// A tool's environment: its folders in `home`, the service at `base_url`.
std::vector<std::string> tool_env(TempDir const& home, std::string const& base_url) {
    return {"XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_STATE_HOME=" + (home / "state").string(), "NK_API_BASE=" + base_url};
}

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
                                      tool_env(second_home, service.base_url()), 10s);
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

// A port the tool cannot listen on is refused, not listened on elsewhere: an atoi of "99999"
// or "abc" would have it announce one port and serve on another (or on any free one).
TEST(ToolListeners, RefuseAPortThatIsNoPort) {
    FakeService service;
    for (char const* program : {NK_DEVHOST_PATH, NK_FAKE_SERVICE_PATH}) {
        for (std::string const port : {"99999", "65536", "-1", "abc", "80x", "", "4294967297"}) {
            SCOPED_TRACE(fmt::format("{} --port '{}'", program, port));
            TempDir const home;
            auto const run =
                run_child({program, "--port", port}, tool_env(home, service.base_url()), 10s);
            if (run.timed_out) {
                ADD_FAILURE() << "it listened";
                continue;
            }
            EXPECT_EQ(run.exit_code, 2) << run.output;
            EXPECT_NE(run.output.find(fmt::format("invalid port '{}'", port)), std::string::npos)
                << run.output;
            EXPECT_EQ(run.output.find("listening"), std::string::npos) << run.output;
            EXPECT_FALSE(std::filesystem::exists(home / "data")) << run.output;
        }
    }
}

// The cards name Polish customers: every letter must come out of the printed page as it went in.
TEST(DemoCards, PolishLettersSurviveTheRoundTripThroughThePdf) {
    std::vector<std::string> const lines = {
        "Klient: Dąbrowska-50108", "Zdjęć: 3 — papier błyszczący (10x15)", "ĄĆĘŁŃÓŚŹŻ ąćęłńóśźż"};
    TempDir dir;
    write_file(dir / "card.pdf", make_pdf(lines));
    auto const text = platform::process::run(
        {"pdftotext", {"-enc", "UTF-8", (dir / "card.pdf").string(), "-"}, {}, 30s});
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(text->success()) << text->err;
    for (auto const& line : lines) EXPECT_NE(text->out.find(line), std::string::npos) << text->out;
}

}  // namespace
}  // namespace nk::test
