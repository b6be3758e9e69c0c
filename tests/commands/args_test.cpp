/*
 * Checks how the JSON text of the order list parameters becomes ListParams, and which text a
 * refused input gives. One table drives the test: each row has the input and either the expected
 * parameters or the expected error, and the loop compares whichever applies.
 */
#include "commands/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nk::commands {
namespace {

using db::orders_repo::ListParams;

// When expected holds a value, error is not looked at and is left empty.
struct ParamsCase {
    std::string json;
    std::optional<ListParams> expected;  // nothing: refused with `error`
    std::string error;
};

// Builds the expected parameters; whatever is left out matches what the reader yields for an
// absent member.
ListParams make(std::int64_t page, std::int64_t size, std::optional<std::string> status = {},
                std::optional<std::string> license = {}, std::optional<std::string> search = {},
                bool only = false) {
    // The last member stays empty in every expected value, including the row whose input has a
    // "licenseIds" list: that member is ignored like any unknown one.
    return ListParams{page, size, std::move(status), std::move(license), std::move(search),
                      only, {}};
}

TEST(ListParamsReader, ReadsObjectsOnlyAndStrictly) {
    // Null counts as absent for the text filters but is refused for the numbers and the flag. 1.0
    // is refused although it is whole, and nothing is converted from strings. Negative and very
    // large pages pass unchanged, so the reader does no range check. A list of values in field
    // order is not accepted in place of an object.
    std::vector<ParamsCase> const cases = {
        {"{}", make(0, 0), ""},
        {R"({"page":2,"pageSize":50,"status":"new","licenseId":"7","search":"ab",)"
         R"("onlyNotDownloaded":true})",
         make(2, 50, "new", "7", "ab", true), ""},
        {R"({"status":null,"licenseId":null,"search":null,"extra":[1],"licenseIds":["9"]})",
         make(0, 0), ""},
        {R"({"page":-3,"pageSize":9223372036854775807})",
         make(-3, std::numeric_limits<std::int64_t>::max()), ""},
        {R"({"page":null})", std::nullopt, "invalid type: null, expected i64"},
        {R"({"pageSize":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
        {R"({"page":1.0})", std::nullopt, "invalid type: floating point `1.0`, expected i64"},
        {R"({"page":"1"})", std::nullopt, R"(invalid type: string "1", expected i64)"},
        {R"({"page":9223372036854775808})", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"status":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"search":["a"]})", std::nullopt, "invalid type: sequence, expected a string"},
        {R"({"onlyNotDownloaded":null})", std::nullopt, "invalid type: null, expected a boolean"},
        {R"({"onlyNotDownloaded":"true"})", std::nullopt,
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"page":1,"page":2})", std::nullopt, "duplicate field `page`"},
        {R"([2,10,"new",null,"ab",true])", std::nullopt,
         "invalid type: sequence, expected struct ListParams"},
        {"[]", std::nullopt, "invalid type: sequence, expected struct ListParams"},
        {R"("x")", std::nullopt, R"(invalid type: string "x", expected struct ListParams)"},
        {"null", std::nullopt, "invalid type: null, expected struct ListParams"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected struct ListParams"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const got = parse_list_params(c.json);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            // This has to be fatal, because the error may be read only when there is no value. It
            // ends the whole test, so later rows do not run.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace nk::commands
