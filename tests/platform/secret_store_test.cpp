/*
 * Puts each kind of secret store through the same sequence of load, save, replace and clear. The
 * in-memory store runs it directly, while the keyring store needs a session bus, so its test
 * launches the test program a second time inside a private one. Another test points the bus
 * address at nothing and expects errors with a text.
 */
#include "platform/secret_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace nk::platform {
namespace {

using namespace std::chrono_literals;

// Needs a store that is empty at the start and leaves it empty. A missing secret is a successful
// load without a value, not an error, and clearing twice must work.
void expect_round_trip(SecretStore& store) {
    auto const empty = store.load();
    ASSERT_TRUE(empty) << empty.error().debug();
    EXPECT_FALSE(empty->has_value());
    ASSERT_TRUE(store.clear());  // nothing there: still fine

    ASSERT_TRUE(store.save(R"({"jwt":"a.b.c","refresh_token":"r1"})"));
    auto const first = store.load();
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->value_or(""), R"({"jwt":"a.b.c","refresh_token":"r1"})");

    ASSERT_TRUE(store.save("zażółć \xF0\x9F\x94\x91"));  // replaces, UTF-8 kept
    auto const second = store.load();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value_or(""), "zażółć \xF0\x9F\x94\x91");

    ASSERT_TRUE(store.clear());
    auto const cleared = store.load();
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->has_value());
}

TEST(SecretStore, MemoryStoreKeepsOneSecret) {
    auto store = make_memory_store();
    expect_round_trip(*store);
}

TEST(SecretStore, KeyringWithoutSessionBusFailsWithItsText) {
    test::ScopedEnv const bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nk-bus");
    test::ScopedEnv const display("DISPLAY", nullptr);
    auto store = make_keyring_store();
    auto const loaded = store->load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(AppError::Kind::Other));
    EXPECT_FALSE(loaded.error().text().empty());
    auto const saved = store->save("x");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(AppError::Kind::Other));
}

// Runs against a real Secret Service: the test starts its own session bus and an unlocked
// gnome-keyring in a fresh home, and runs itself again inside.
TEST(SecretStore, KeyringStoresReadsAndClears) {
    // The variable is set only for the inner run started below. Without this branch the inner run
    // would start yet another session, and so on.
    if (std::getenv("NK_KEYRING_CHILD") != nullptr) {
        auto store = make_keyring_store();
        expect_round_trip(*store);
        // The item is found by its attributes, as other tools see it.
        ASSERT_TRUE(store->save("visible"));
        auto const tool = test::run_child(
            {"secret-tool", "lookup", "service", "kesk.nubo.gui", "account", "session"}, {}, 10s);
        EXPECT_EQ(tool.output, "visible");
        ASSERT_TRUE(store->clear());
        return;
    }
    test::TempDir dir;
    for (char const* sub : {"home", "data", "runtime"}) {
        std::filesystem::create_directory(dir / sub);
    }
    chmod((dir / "runtime").c_str(), 0700);
    // The second "bash" on the command line fills $0, so $1 is this test program and $2 its
    // filter. Exit status 90 tells a keyring that did not start from a failed inner test.
    std::string const script =
        "printf '%s' nk-keyring-test-password | "
        "gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\n"
        "\"$1\" \"$2\"\n";
    auto const result =
        test::run_child({"dbus-run-session", "--", "bash", "-c", script, "bash", test::self_exe(),
                         test::current_test_filter()},
                        {"NK_KEYRING_CHILD=1", "HOME=" + (dir / "home").string(),
                         "XDG_DATA_HOME=" + (dir / "data").string(),
                         "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "DISPLAY="},
                        30s);
    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // The exit status alone is not enough: a filter that matches no test also ends with 0. This
    // line proves that one test ran.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace nk::platform
