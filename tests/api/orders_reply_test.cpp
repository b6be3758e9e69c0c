/*
 * Holds the one-pass reader of an order page against the general way of reading it. Each case is a
 * reply body with a flag saying whether the one-pass reader should take it. When it does, its page
 * and the result of the general way are both written out as text and must be equal; when it does
 * not, it returns nothing and the general way is left to judge the reply. Being too cautious costs
 * a second reading, while taking a reply wrongly would change what is stored.
 */
#include "api/orders_reply.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/client.hpp"

namespace nk::api {
namespace {

using platform::http::Response;

// The quotes keep a missing value apart from a text: nothing gives -, while a text that is itself
// a dash gives "-".
std::string opt(std::optional<std::string> const& v) {
    return v ? "\"" + *v + "\"" : "-";
}

// Turns a page into one line of text, so that two pages are compared at once and a failure shows
// both in full. A field that is not written here is not compared, so a field added to the order
// record has to be added here too.
std::string describe(types::OrdersPage const& page) {
    std::string out = "page:";
    for (auto const& o : page.orders) {
        out += fmt::format(" [{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}]", o.id, o.name,
                           o.created_at, opt(o.deleted_at), o.size,
                           o.total_photos ? std::to_string(*o.total_photos) : "-", opt(o.md5),
                           o.status, opt(o.downloaded_at), opt(o.license_id), opt(o.license_name),
                           opt(o.file_name), opt(o.url), o.file_names, o.urls, o.carts);
    }
    return out;
}

// What the sync makes of a reply the general way: the envelope, then the page record.
std::string read_generally(Response const& response) {
    auto envelope = decode_envelope(response);
    // Failures get a prefix of their own, and none of them begins with "page:". If the one-pass
    // reader took a reply that the general way refuses, the two texts would therefore differ and
    // the case would fail.
    if (!envelope) return "error: " + envelope.error().message();
    auto const status = envelope->find("status");
    // The type is tested before the value is read, as `get<bool>` throws on another type. A false
    // that `decode_envelope` lets through is an answer without a page, so `data` is not read at
    // all.
    if (status != envelope->end() && status->is_boolean() && !status->get<bool>()) {
        return "no page";
    }
    auto page = types::read_orders_page(envelope_data(*envelope));
    if (!page) return "invalid: " + page.error();
    return describe(*page);
}

std::string const kOrder =
    R"({"id":12345,"name":"Zam\u00f3wienie \"A\" \\ / 1","created_at":"2026-01-01 10:00:00",)"
    R"("deleted_at":null,"size":73400320,"total_photos":120,"md5":"d41d8","status":"new",)"
    R"("downloaded_at":"2026-01-02 11:00:00","license_id":7,"license_name":"Sklep",)"
    R"("file_name":"12345.zip","url":"https://files.example/12345.zip",)"
    R"("file_names":["a.zip","b.zip"],"urls":["https://f/1","https://f/2"],"carts":[1,2]})";
// The opposite of the full order: a textual id, optional members that are null or absent, an empty
// list, and a negative size and cart number, which are valid input for both readers.
std::string const kSparse =
    R"({"id":"A-1","name":"x","created_at":"2025-03-01T10:00:00Z","status":"done",)"
    R"("license_id":null,"total_photos":null,"size":-3,"file_names":[],"carts":[-1]})";

// Joins the parts without checking them, so a case can pass broken JSON as well. For example, the
// text "orders":[] gives {"status":true,"data":{"orders":[]}}.
std::string reply(std::string const& orders_member, std::string const& around = "") {
    return R"({"status":true)" + around + R"(,"data":{)" + orders_member + "}}";
}

// Each reply is read in one pass exactly as the general way reads it, or left to the general
// way: a reply that the general way reads differently (a repeated member, a value of an odd
// kind, a broken or cut body) is never taken by the one-pass reader.
TEST(OrdersReply, ReadsAPageAsTheGeneralWayOrLeavesItToIt) {
    // The defaults describe the common case, a 200 reply that is left to the general way, so such
    // a case needs a name and a body only. `cut` marks the body as incomplete whatever its text
    // looks like.
    struct Case {
        char const* name;
        std::string body;
        int status = 200;
        bool fast = false;  // read in one pass
        bool cut = false;
    };
    // A hundred levels are valid JSON and well within the 512 that the envelope decoding reads,
    // but the one-pass reader gives up on them.
    std::string const deep = std::string(100, '[') + std::string(100, ']');
    // More unread members than are searched one by one, the last one given again or not.
    std::string many;
    // Gives "u0":0,"u1":1 and so on up to "u39":39, with a comma after each, so another member has
    // to follow. The names differ, so a repetition comes only from a case that adds one.
    for (int i = 0; i < 40; ++i)
        many += "\"u" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // `repeat` is either empty or one more member with its comma. The same wide order is thus
    // built twice, differing in nothing but the second "u39", which is what turns a reply that is
    // taken into one that is left.
    auto const wide_order = [&](std::string const& repeat) {
        return reply(R"("orders":[{)" + many + repeat +
                     R"("id":1,"name":"a","created_at":"c","status":"s"}])");
    };
    // The cases above the blank line are taken in one pass. Those below it are left to the general
    // way, with one exception: the many unread members without a repetition, which stand beside
    // their counterpart. The number ranges show that only values that are read matter:
    // 9223372036854775808, one past the signed 64-bit range, is refused as a size or licence id,
    // while the larger 18446744073709551615 passes in a member that is skipped.
    Case const cases[] = {
        {"a full and a sparse order", reply(R"("orders":[)" + kOrder + "," + kSparse + "]"), 200,
         true},
        {"members that are not read, at every level, of every kind",
         R"({"x":{"a":[1,{"b":null}],"c":1.5},"status":true,"y":[true,"s",-2],"data":{"z":{},)"
         R"("orders":[{"id":-5,"name":"n","created_at":"c","status":"s","extra":{"k":[[]]},)"
         R"("more":18446744073709551615,"f":2.5e3,"n":null,"b":false}],"w":"v"},"m":"tail"})",
         200, true},
        {"status after data, and blanks",
         " { \"data\" : { \"orders\" : [ ] } ,\n\t\"status\" : true } ", 200, true},
        {"no orders member", reply(R"("other":1)"), 200, true},
        {"status true with a failing HTTP status", reply(R"("orders":[)" + kSparse + "]"), 500,
         true},

        {"status false", R"({"status":false,"data":{"orders":[]}})"},
        {"status as text", R"({"status":"true","data":{"orders":[]}})"},
        {"no status", R"({"data":{"orders":[]}})"},
        {"no data", R"({"status":true})"},
        {"data null", R"({"status":true,"data":null})"},
        {"data a list", R"({"status":true,"data":[]})"},
        {"orders null", reply(R"("orders":null)")},
        {"an order that is a list", reply(R"("orders":[[]])")},
        {"status given twice, the last one true",
         R"({"status":false,"data":{"orders":[]},"status":true})"},
        {"orders given twice", reply(R"("orders":[],"orders":[)" + kSparse + "]")},
        {"a member of an order given twice",
         reply(R"("orders":[{"id":1,"name":"a","name":"b","created_at":"c","status":"s"}])")},
        {"an unread member of an order given twice",
         reply(R"("orders":[{"id":1,"x":1,"name":"a","x":2,"created_at":"c","status":"s"}])")},
        {"an unread member of data given twice", reply(R"("x":1,"orders":[],"x":2)")},
        {"many unread members of an order", wide_order(""), 200, true},
        {"one of many unread members of an order given twice", wide_order(R"("u39":0,)")},
        {"many unread members of the envelope, the first given twice",
         R"({"status":true,)" + many + R"("data":{"orders":[]},"u0":1})"},
        {"an id that is a fraction",
         reply(R"("orders":[{"id":7.0,"name":"a","created_at":"c","status":"s"}])")},
        {"an id that is null",
         reply(R"("orders":[{"id":null,"name":"a","created_at":"c","status":"s"}])")},
        {"an id that is an object",
         reply(R"("orders":[{"id":{"b":1,"a":2},"name":"a","created_at":"c","status":"s"}])")},
        {"a licence id past the signed range",
         reply(R"("orders":[{"id":1,"license_id":9223372036854775808,"name":"a",)"
               R"("created_at":"c","status":"s"}])")},
        {"a size as text",
         reply(R"("orders":[{"id":1,"name":"a","created_at":"c","status":"s","size":"1"}])")},
        {"a size past the signed range",
         reply(R"("orders":[{"id":1,"name":"a","created_at":"c","status":"s",)"
               R"("size":9223372036854775808}])")},
        {"a size that is null",
         reply(R"("orders":[{"id":1,"name":"a","created_at":"c","status":"s","size":null}])")},
        {"a cart that is a fraction",
         reply(R"("orders":[{"id":1,"name":"a","created_at":"c","status":"s","carts":[1.0]}])")},
        {"a file name that is a number",
         reply(R"("orders":[{"id":1,"name":"a","created_at":"c","status":"s","file_names":[1]}])")},
        {"file names null",
         reply(
             R"("orders":[{"id":1,"name":"a","created_at":"c","status":"s","file_names":null}])")},
        {"no name", reply(R"("orders":[{"id":1,"created_at":"c","status":"s"}])")},
        {"no id", reply(R"("orders":[{"name":"a","created_at":"c","status":"s"}])")},
        {"invalid UTF-8 in a name", reply("\"orders\":[{\"id\":1,\"name\":\"a\xE2\x82\x41\","
                                          "\"created_at\":\"c\",\"status\":\"s\"}]")},
        {"a byte order mark", "\xEF\xBB\xBF" + reply(R"("orders":[])")},
        {"a deeply nested unread member", reply(R"("orders":[],"x":)" + deep)},
        {"text after the envelope", reply(R"("orders":[])") + "x"},
        {"an unfinished body", reply(R"("orders":[)" + kSparse)},
        {"a throttled reply", reply(R"("orders":[])"), 509},
        {"a cut body", reply(R"("orders":[)" + kSparse + "]"), 200, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Response response;
        response.status = c.status;
        response.body = c.body;
        // In the case that sets this the text is a complete envelope, so the flag alone has to
        // make the reader decline.
        response.body_cut = c.cut;
        auto const fast = read_orders_reply(response);
        // EXPECT lets the remaining cases run after a failure. This line checks in both
        // directions: a reply taken against expectation fails, and so does one that is left
        // although it should be read in one pass.
        EXPECT_EQ(fast.has_value(), c.fast);
        if (fast) {
            // The general way runs on the same response, status included, so the expected text
            // comes from the code that the sync falls back on and not from a second copy written
            // by hand.
            EXPECT_EQ(describe(*fast), read_generally(response));
        }
    }
}

}  // namespace
}  // namespace nk::api
