// nk-fake-service's demo account: new orders arriving at a pace, so that automatic downloading
// and printing can be watched.

#include "fake_service/demo.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/service.hpp"
#include "platform/clock.hpp"
#include "support/fake_process.hpp"
#include "support/signed_in_client.hpp"

namespace nk::test {
namespace {

using namespace std::chrono_literals;

// Waits until the service lists `count` orders; false when they do not come in time.
bool wait_for_orders(FakeService const& service, std::size_t count) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (service.orders().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each new order is one the service lists to a delta pass (created now, new), with archives the
// file host serves whole and a PDF card; none comes after the timer is gone.
TEST(FakeServiceDemo, NewOrdersArriveAtThePaceWithTheirArchivesAndCards) {
    FakeService service;
    auto const demo_orders = static_cast<std::size_t>(tools::load_demo_account(service));
    auto const started = platform::clock::unix_now();
    std::vector<std::string> announced;
    std::mutex announced_mu;
    {
        tools::NewOrderTimer const timer(service, 20ms, [&](std::string const& id) {
            std::lock_guard lock(announced_mu);
            announced.push_back(id);
        });
        ASSERT_TRUE(wait_for_orders(service, demo_orders + 3)) << service.orders().size();
    }
    auto const added = service.orders().size() - demo_orders;
    {
        std::lock_guard lock(announced_mu);
        EXPECT_EQ(announced.size(), added);
    }

    auto client = signed_in_client(service);
    ASSERT_TRUE(client);
    auto page = api::service::orders_list(*client, 0, 100, started);
    ASSERT_TRUE(page && *page) << (page ? "no page" : page.error().message());
    std::set<std::string> ids;
    std::set<std::string> const demo_ids = [&] {
        std::set<std::string> out;
        for (std::size_t i = 0; i < demo_orders; ++i) {
            out.insert(service.orders()[i]["id"].dump());
        }
        return out;
    }();
    for (auto const& order : (*page)->orders) {
        SCOPED_TRACE(order.id);
        EXPECT_FALSE(demo_ids.contains(order.id)) << "an old order listed as new";
        EXPECT_TRUE(ids.insert(order.id).second) << "an id given twice";
        EXPECT_EQ(order.status, "new");
        EXPECT_GE(platform::clock::parse_utc(order.created_at).value_or(0), started);
        ASSERT_FALSE(order.carts.empty());
        std::int64_t size = 0;
        for (auto const cart : order.carts) {
            auto const location = api::service::archive_location(*client, order.id, cart);
            ASSERT_TRUE(location) << location.error().message();
            auto const zip = client->files_http().send({.url = *location});
            ASSERT_TRUE(zip) << zip.error().message();
            EXPECT_EQ(zip->status, 200);
            EXPECT_TRUE(zip->body.starts_with("PK\x03\x04")) << cart;
            size += static_cast<std::int64_t>(zip->body.size());
        }
        EXPECT_EQ(order.size, size);
        auto const card = api::service::order_card(*client, order.id, 1 << 20);
        ASSERT_TRUE(card) << card.error().message();
        EXPECT_TRUE(card->bytes.starts_with("%PDF-"));
    }
    EXPECT_EQ(ids.size(), added);
}

// The tool takes the pace in whole seconds and announces each new order; anything else is
// refused before it listens.
TEST(FakeServiceDemo, TheToolAddsAnOrderEverySoManySeconds) {
    for (std::string const every : {"0", "-1", "abc", "1.5", "", "99999999999999999999"}) {
        SCOPED_TRACE(every);
        auto const run =
            run_child({NK_FAKE_SERVICE_PATH, "--port", "0", "--new-order-every", every}, {}, 10s);
        ASSERT_FALSE(run.timed_out) << "it listened";
        EXPECT_EQ(run.exit_code, 2) << run.output;
        EXPECT_NE(run.output.find("--new-order-every takes a number of seconds"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("listening"), std::string::npos) << run.output;
    }

    auto const run = run_child({NK_FAKE_SERVICE_PATH, "--port", "0", "--new-order-every", "1"}, {},
                               60s, "new order 50137");
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_NE(run.output.find("a new order every 1 s"), std::string::npos) << run.output;
    EXPECT_LT(run.output.find("new order 50136"), run.output.find("new order 50137")) << run.output;
}

}  // namespace
}  // namespace nk::test
