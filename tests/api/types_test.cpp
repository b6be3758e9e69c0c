/*
 * Feeds JSON text to the service record readers and checks the records, the JSON they write back
 * and the exact refusal texts. Input goes through a parser that marks duplicate keys, so that the
 * readers can refuse them later. Most order cases start from a valid order and append members to
 * it, which leaves one deviation to explain the outcome.
 */
#include "api/types.hpp"

#include <gtest/gtest.h>

namespace nk::api::types {
namespace {

// Unparsable text is reported as a non-fatal failure and replaced by a default value, so the
// calling test carries on and shows what the reader made of it.
ordered parse(std::string const& text) {
    auto v = json::parse_marking_duplicates(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(ordered());
}

// The extra text is spliced in before the closing brace, so it has to be empty or start with a
// comma, as in ,"size":1.0.
std::string order_json(std::string const& extra) {
    return R"({"id":12345,"name":"Zamówienie","created_at":"2026-01-01 10:00:00","status":"new")" +
           extra + "}";
}

TEST(ServiceRecords, ReadsOrdersWithOpaqueIdsAndDefaults) {
    // Numeric ids are turned into text, while members left out of the JSON fall back to zero or an
    // empty list.
    auto o = read_api_order(parse(order_json(R"(,"license_id":7,"carts":[1,2])")));
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->id, "12345");
    EXPECT_EQ(o->license_id, "7");
    EXPECT_EQ(o->size, 0);
    EXPECT_TRUE(o->file_names.empty());
    EXPECT_TRUE(o->urls.empty());
    EXPECT_EQ(o->carts, (std::vector<std::int64_t>{1, 2}));

    // Field names are case-sensitive: "Name" neither replaces "name" nor counts as its duplicate.
    // A null license_id reads as no licence.
    auto s = read_api_order(parse(
        R"({"id":"A-1","name":"n","created_at":"c","status":"s","license_id":null,"Name":"other"})"));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->id, "A-1");
    EXPECT_EQ(s->name, "n");
    EXPECT_FALSE(s->license_id.has_value());
}

TEST(ServiceRecords, RefusesWhatDoesNotFitWithTheReaderText) {
    struct Case {
        std::string json;
        std::string error;
    };
    // Null is refused where a number or list is expected, so it is not the same as leaving the
    // member out. 9223372036854775808 is one above the signed 64-bit maximum. The "name" case is a
    // duplicate because order_json already supplies that member.
    std::vector<Case> const cases = {
        {order_json(R"(,"size":null)"), "invalid type: null, expected i64"},
        {order_json(R"(,"size":1.0)"), "invalid type: floating point `1.0`, expected i64"},
        {order_json(R"(,"total_photos":"12")"), R"(invalid type: string "12", expected i64)"},
        {order_json(R"(,"carts":null)"), "invalid type: null, expected a sequence"},
        {order_json(R"(,"size":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {order_json(R"(,"name":"again")"), "duplicate field `name`"},
        {R"({"name":"n","created_at":"c","status":"s"})", "missing field `id`"},
        {R"({"id":1,"created_at":"c","status":"s"})", "missing field `name`"},
    };
    for (auto const& c : cases) {
        auto r = read_api_order(parse(c.json));
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
    // One bad order refuses the whole page, even though the order before it is readable.
    auto page = read_orders_page(
        parse(R"({"orders":[)" + order_json("") + "," + order_json(R"(,"size":"x")") + "]}"));
    EXPECT_FALSE(page.has_value());
    // A null page is an error, but an object without "orders" is a valid page holding none.
    auto null_page = read_orders_page(ordered(nullptr));
    ASSERT_FALSE(null_page.has_value());
    EXPECT_TRUE(null_page.error().ends_with("expected struct OrdersPage")) << null_page.error();
    auto empty = read_orders_page(ordered::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->orders.empty());
}

TEST(ServiceRecords, QuotedValuesAreCutAt200Characters) {
    struct Case {
        std::string json;   // the value (or key) as JSON text, without the quotes
        std::string typed;  // as an invalid value's text quotes it
        std::string key;    // as a duplicate key's text quotes it
    };
    std::string const x198(198, 'x');
    std::string const x199 = x198 + "x";
    // In the first case 199 x's and one "ż" make 200 characters in 201 bytes, so the cut must
    // count characters, not bytes. In the last, 198 x's, one quote and one y make 200; the
    // escaping backslash is not counted, although the typed text shows it and the key text does
    // not.
    std::vector<Case> const cases = {
        // The 200th character takes two bytes: the cut keeps it whole.
        {x199 + "ż" + std::string(1'000'000, 'y'), x199 + "ż…", x199 + "ż…"},
        {x199 + "y", x199 + "y", x199 + "y"},  // exactly 200: whole
        {x199 + "yy", x199 + "y…", x199 + "y…"},
        // Characters of the value count, not those of its escaped form.
        {x198 + R"(\"yyyy)", x198 + R"(\"y…)", x198 + R"("y…)"},
    };
    for (auto const& c : cases) {
        // The first 190 characters are the same filler in each case, so the trace keeps just the
        // distinguishing end.
        SCOPED_TRACE(c.typed.substr(190));
        auto typed = read_api_order(parse(order_json(R"(,"size":")" + c.json + "\"")));
        ASSERT_FALSE(typed.has_value());
        EXPECT_EQ(typed.error(), "invalid type: string \"" + c.typed + "\", expected i64");
        // The repeated key is not a field of an order, which shows that duplicates are refused for
        // unknown members too.
        auto twice =
            read_api_order(parse(order_json(",\"" + c.json + "\":1,\"" + c.json + "\":2")));
        ASSERT_FALSE(twice.has_value());
        EXPECT_EQ(twice.error(), "duplicate field `" + c.key + "`");
    }
}

TEST(ServiceRecords, SessionInfoLicensesAndStatusesWriteBack) {
    // A missing userId is written back as null, whereas missing licenses refuse the record.
    auto info = read_session_info(parse(R"({"licenses":[3,5]})"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(json::dump(info->to_json()), R"({"userId":null,"licenses":[3,5]})");
    EXPECT_FALSE(read_session_info(parse(R"({"userId":1})")).has_value());

    auto lic = read_licenses(parse(R"([{"id":7,"name":"Sklep"},{"id":"x","name":"B"}])"));
    ASSERT_TRUE(lic.has_value());
    EXPECT_EQ(json::dump((*lic)[0].to_json()), R"({"id":"7","name":"Sklep"})");
    // The written member order is fixed by the record: the input has "value" first, the output
    // "key".
    auto kv = read_order_statuses(parse(R"([{"value":"Nowe","key":"new"}])"));
    ASSERT_TRUE(kv.has_value());
    EXPECT_EQ(json::dump((*kv)[0].to_json()), R"({"key":"new","value":"Nowe"})");
    EXPECT_FALSE(read_token_pair(parse(R"({"jwt_token":"a"})")).has_value());
}

// A string id is taken as it is, surrounding spaces included. Other kinds become compact JSON
// text, with object keys sorted, so {"b":1,"a":2} yields {"a":2,"b":1}.
TEST(ServiceRecords, OpaqueIdsOfEveryKind) {
    std::pair<char const*, char const*> const cases[] = {
        {"123", "123"},
        {"-5", "-5"},
        {"12.5", "12.5"},
        {"true", "true"},
        {"null", "null"},
        {R"(" A ")", " A "},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {"[1,\"x\"]", R"([1,"x"])"},
    };
    for (auto const& [in, out] : cases) {
        EXPECT_EQ(opaque_id(parse(in)), out) << in;
    }
}

}  // namespace
}  // namespace nk::api::types
