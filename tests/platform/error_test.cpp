/*
 * Pins what an application error exposes: the JSON record, the Polish message, the underlying
 * cause and the debug text. Records are compared as serialized text, so key order and unescaped
 * UTF-8 count as well as the values.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nk {
namespace {

struct RecordCase {
    AppError error;
    std::string json;
};

// The api, terminal and other kinds pass their text through unchanged, even when empty, while
// http, db and io put a Polish prefix before it. Only the throttled record has a third key,
// retryAfter, in seconds.
TEST(AppError, RecordsHaveCodeMessageAndRetryAfterOnlyWhenThrottled) {
    std::vector<RecordCase> const cases = {
        {AppError::throttled(3600),
         R"({"code":"throttled","message":"Limit prób pobierania tego pliku został przekroczony.","retryAfter":3600})"},
        {AppError::auth_expired(),
         R"({"code":"auth_expired","message":"Sesja wygasła. Zaloguj się ponownie."})"},
        {AppError::api(""), R"({"code":"api","message":""})"},
        {AppError::terminal(""), R"({"code":"terminal","message":""})"},
        {AppError::other(""), R"({"code":"other","message":""})"},
        {AppError::folder_unavailable("/Volumes/Photos"),
         R"({"code":"folder_unavailable","message":"Folder pobierania jest niedostępny: /Volumes/Photos"})"},
        {AppError::http("timeout"), R"({"code":"http","message":"Błąd połączenia: timeout"})"},
        {AppError::db("disk I/O error"),
         R"({"code":"db","message":"Błąd bazy danych: disk I/O error"})"},
        {AppError::io("No such file"), R"({"code":"io","message":"Błąd pliku: No such file"})"},
        {AppError::print_service_stopped(),
         R"({"code":"print_service_stopped","message":"Usługa drukowania CUPS nie działa — uruchom ją, aby drukować karty."})"},
        {AppError::print_service_not_responding(),
         R"({"code":"print_service_not_responding","message":"Usługa drukowania CUPS nie odpowiada — uruchom ją ponownie."})"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.to_record().dump(), c.json) << c.error.debug();
    }
}

TEST(AppError, FixedMessagesHaveTheirByteLengthsAndCausesOnlyForWrappedErrors) {
    // Sizes are UTF-8 bytes, not characters: this message has 36 characters, of which ł and ę take
    // two bytes each, giving 38.
    EXPECT_EQ(AppError::auth_expired().message().size(), 38u);
    EXPECT_EQ(AppError::throttled(1).message().size(), 55u);
    // The cause is the bare text without the prefix that the message adds.
    EXPECT_EQ(AppError::db("x").cause(), "x");
    EXPECT_EQ(AppError::http("y").cause(), "y");
    EXPECT_EQ(AppError::io("z").cause(), "z");
    EXPECT_FALSE(AppError::api("a").cause().has_value());
    // The path appears in the message, yet it does not count as a cause.
    EXPECT_FALSE(AppError::folder_unavailable("/p").cause().has_value());
    EXPECT_EQ(AppError::throttled(5).debug(), "Throttled { retry_after_secs: 5 }");
}

}  // namespace
}  // namespace nk
