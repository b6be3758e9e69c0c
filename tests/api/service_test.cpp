/*
 * Checks the named calls of the service, one for each endpoint, against a FakeService. The first
 * test runs a table: each row makes one call, checks the decoded reply, and states the request
 * that the fake must have logged; at the end the rows are compared with the endpoint list. The
 * second test gives four endpoints the same refusal and checks what each call makes of it. Both
 * use a client that already holds a token pair.
 */
#include "api/service.hpp"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "api/endpoints.hpp"
#include "support/fake_service.hpp"
#include "support/signed_in_client.hpp"

namespace nk::api {
namespace {

using test::FakeService;
using test::Reply;

// `service` is declared first because the client is signed in against it while the fixture is
// being built, and the client is destroyed before it.
struct ServiceCalls : ::testing::Test {
    FakeService service;
    std::shared_ptr<ApiClient> client = test::signed_in_client(service);
};

// Every endpoint of the list is called once by its named call: the service sees exactly this
// request, the fake knows it under the same name and answers it itself, and the reply is
// decoded.
TEST_F(ServiceCalls, EveryEndpointIsCalledAsTheServiceExpectsAndTheFakeServesIt) {
    // The calls below are answered from this data, so it has to be in place first. The licence
    // number 7 comes back twice, as text from the licence call and as a number from the verify
    // call. The order id holds a blank, so it shows that ids arrive whole in a path as well as in
    // a body.
    service.set_licenses({{{"id", 7}, {"name", "Lab"}}});
    service.set_order_statuses({{{"key", "new"}, {"value", "Nowe"}}});
    service.set_orders({{{"id", "o 1"},
                         {"name", "Odbitki"},
                         {"created_at", "2025-03-01 10:00:00"},
                         {"status", "new"},
                         {"size", 100},
                         {"carts", {2}}}});
    // The archive belongs to cart 2 of the order, the same pair that the zip row asks for.
    service.set_archive("o 1", 2, {.content = "PK"});
    // One row of the table. An ASSERT inside `call` ends only that function, so the checks of the
    // logged request still run after a reply that failed to decode.
    struct Case {
        std::string_view endpoint;
        std::function<void()> call;  // checks the decoded reply
        std::string method;
        std::string target;
        std::string body;  // "" for none; a trailing "*" matches any rest
        bool bearer;
    };
    // The rows share one client and run in order, so those after the refresh use the pair it
    // brought. Two details of the requests are easy to change by accident: the cart number is sent
    // as the text "2" in the body of the download report, and a negative last argument of the
    // order list goes into the path with its sign, as in "orders/list/0/50/-3".
    std::vector<Case> const cases = {
        {endpoints::kLogin.name,
         [&] {
             auto pair = service::login(*client, FakeService::kLogin, FakeService::kPassword);
             ASSERT_TRUE(pair) << pair.error().message();
             EXPECT_FALSE(pair->jwt_token.empty());
             EXPECT_FALSE(pair->refresh_token.empty());
         },
         "POST", "auth/login", R"({"login":"lab@example.com","password":"tajne-haslo"})", false},
        {endpoints::kRefreshToken.name, [&] { ASSERT_TRUE(client->refresh()); }, "POST",
         "auth/refresh_token", R"({"refresh_token":"*)", true},
        {endpoints::kVerify.name,
         [&] {
             auto info = service::verify(*client);
             ASSERT_TRUE(info) << info.error().message();
             EXPECT_EQ(info->user_id, 1);
             EXPECT_EQ(info->licenses, std::vector<std::int64_t>{7});
         },
         "POST", "auth/verify", "{}", true},
        {endpoints::kOrderStatuses.name,
         [&] {
             auto list = service::order_statuses(*client);
             ASSERT_TRUE(list) << list.error().message();
             ASSERT_EQ(list->size(), 1u);
             EXPECT_EQ(list->front().value, "Nowe");
         },
         "GET", "order_statuses", "", false},
        {endpoints::kLicenses.name,
         [&] {
             auto list = service::licenses(*client);
             ASSERT_TRUE(list) << list.error().message();
             ASSERT_EQ(list->size(), 1u);
             EXPECT_EQ(list->front().id, "7");
         },
         "GET", "licenses", "", true},
        {endpoints::kOrdersList.name,
         [&] {
             auto page = service::orders_list(*client, 0, 50, -3);
             ASSERT_TRUE(page) << page.error().message();
             ASSERT_TRUE(page->has_value());
             ASSERT_EQ((*page)->orders.size(), 1u);
             EXPECT_EQ((*page)->orders[0].id, "o 1");
         },
         "GET", "orders/list/0/50/-3", "", true},
        {endpoints::kOrderStatus.name,
         [&] { ASSERT_TRUE(service::set_order_status(*client, "o 1", "done")); }, "POST",
         "orders/status", R"({"paloma_order_id":"o 1","status":"done"})", true},
        {endpoints::kDownloaded.name,
         [&] {
             auto accepted = service::ack_downloaded(*client, "o 1", 2);
             ASSERT_TRUE(accepted) << accepted.error().message();
             EXPECT_TRUE(*accepted);
         },
         "POST", "orders/downloaded", R"({"cart":"2","paloma_order_id":"o 1"})", true},
        {endpoints::kZip.name,
         [&] {
             auto location = service::archive_location(*client, "o 1", 2);
             ASSERT_TRUE(location) << location.error().message();
             EXPECT_TRUE(location->starts_with("http://127.0.0.1:")) << *location;
         },
         "GET", "orders/zip/o 1/2", "", true},
        {endpoints::kSummary.name,
         [&] {
             auto card = service::order_card(*client, "o 1", 1 << 20);
             ASSERT_TRUE(card) << card.error().message();
             EXPECT_TRUE(card->bytes.starts_with("%PDF-"));
             EXPECT_FALSE(card->cut);
         },
         "GET", "orders/summary/o 1", "", true},
    };

    // Both sides are gathered as sets of names and compared after the loop. An endpoint added to
    // `kAll` without a row here fails the test.
    std::set<std::string_view> listed;
    for (auto const& e : endpoints::kAll) listed.insert(e.name);
    std::set<std::string_view> called;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.endpoint);
        called.insert(c.endpoint);
        // Cleared before each call so that the count below stands for this row alone. A hidden
        // refresh or a repeated request would make it two.
        service.clear_log();
        c.call();
        auto const log = service.requests();
        // ASSERT, since the next line reads the first entry and an empty log has none.
        ASSERT_EQ(log.size(), 1u);
        auto const& req = log[0];
        EXPECT_EQ(req.endpoint, c.endpoint);
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.target, c.target);
        // The refresh token is not known in advance, so its row ends in a star and only the text
        // before it is compared, here {"refresh_token":" with the opening quote. Without a star
        // the body has to match exactly, and "" means that no body was sent.
        if (c.body.ends_with('*')) {
            EXPECT_TRUE(req.body.starts_with(c.body.substr(0, c.body.size() - 1))) << req.body;
        } else {
            EXPECT_EQ(req.body, c.body);
        }
        EXPECT_EQ(req.header("Authorization").has_value(), c.bearer);
        // The header goes with the body: a request without one must not announce a type. The
        // verify call has the body {} and so does carry it.
        EXPECT_EQ(req.header("Content-Type").has_value(), !c.body.empty());
    }
    EXPECT_EQ(called, listed);
}

// A false `status` with a 2xx reply is the service's answer, each endpoint its own meaning.
TEST_F(ServiceCalls, AFalseStatusIsAnAnswer) {
    // The same body is set for four endpoints. With status 200 it passes the envelope check, and
    // each call then gives it a meaning: no page, no licences, a report that was not accepted, and
    // a status change that still counts as done.
    for (auto const* name : {"orders/list", "licenses", "orders/downloaded", "orders/status"}) {
        service.set_reply(name, Reply::json(200, {{"status", false}}));
    }
    auto page = service::orders_list(*client, 0, 100, 0);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->has_value());  // no page: the paging ends
    auto licenses = service::licenses(*client);
    ASSERT_TRUE(licenses);
    EXPECT_TRUE(licenses->empty());
    auto accepted = service::ack_downloaded(*client, "1", 0);
    // There are two layers to tell apart: the outer result says that the exchange worked, and the
    // value inside it is the service's answer, here a refusal.
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(*accepted);
    EXPECT_TRUE(service::set_order_status(*client, "1", "done"));
}

}  // namespace
}  // namespace nk::api
