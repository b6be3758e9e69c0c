// libFuzzer target over the JSON reader (strict and duplicate-marking) and the record readers
// of the service's replies. Whatever the bytes: a value or an error. What is read, nlohmann
// reads as the same value; the two readers agree when no key repeats, a value read is written
// and read again to the same value, and a record that is written back (licences, statuses,
// session) reads back to the same record.
// Built by scripts/fuzz.sh.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"

namespace {

namespace json = nk::json;
namespace types = nk::api::types;
using json::ordered;

// Tied to the wording of the readers' errors. If the wording changes, no_false_duplicate stops
// noticing anything, while the comparison of the two readers aborts on the first repeated key.
bool says_duplicate(std::string const& error) {
    return error.starts_with("duplicate field");
}

// A template because each reader returns its own result type; it needs only a test for success and
// error(). When the text did repeat a key, nothing is checked, as the reader may rightly report
// it.
template <class R>
void no_false_duplicate(R const& read, bool had_duplicate, std::string_view input) {
    if (!read && !had_duplicate) {
        NK_FUZZ_CHECK(!says_duplicate(read.error()), "a duplicate reported where none was", input);
    }
}

template <class T>
ordered list_json(std::vector<T> const& records) {
    // Starts as an array so that an empty list is written as [], where a default value would be
    // null.
    ordered out = ordered::array();
    for (auto const& r : records) out.push_back(r.to_json());
    return out;
}

// Every record reader over one value, as the callers read an envelope's `data`.
void read_records(ordered const& value, bool had_duplicate, std::string_view input) {
    no_false_duplicate(types::read_orders_page(value), had_duplicate, input);
    no_false_duplicate(types::read_api_order(value), had_duplicate, input);
    no_false_duplicate(types::read_token_pair(value), had_duplicate, input);

    auto const session = types::read_session_info(value);
    no_false_duplicate(session, had_duplicate, input);
    if (session) {
        // Only a session that was read is written back; a refusal is a valid outcome for arbitrary
        // input.
        auto const back = types::read_session_info(session->to_json());
        NK_FUZZ_CHECK(
            back && back->user_id == session->user_id && back->licenses == session->licenses,
            "a session written back reads differently", input);
    }

    auto const licenses = types::read_licenses(value);
    no_false_duplicate(licenses, had_duplicate, input);
    if (licenses) {
        auto const back = types::read_licenses(list_json(*licenses));
        // A failed reading or another length makes same false, and the loop condition then stops
        // before back is dereferenced or indexed.
        bool same = back && back->size() == licenses->size();
        for (std::size_t i = 0; same && i < back->size(); ++i) {
            same = (*back)[i].id == (*licenses)[i].id && (*back)[i].name == (*licenses)[i].name;
        }
        NK_FUZZ_CHECK(same, "licences written back read differently", input);
    }

    auto const statuses = types::read_order_statuses(value);
    no_false_duplicate(statuses, had_duplicate, input);
    if (statuses) {
        auto const back = types::read_order_statuses(list_json(*statuses));
        bool same = back && back->size() == statuses->size();
        // Stops at the first pair that differs, so same keeps the false it was given.
        for (std::size_t i = 0; same && i < back->size(); ++i) {
            same = (*back)[i].key == (*statuses)[i].key && (*back)[i].value == (*statuses)[i].value;
        }
        NK_FUZZ_CHECK(same, "order statuses written back read differently", input);
    }

    // The single-record readers get no round trip of their own; the lists above write and read the
    // same records.
    no_false_duplicate(types::read_license(value), had_duplicate, input);
    no_false_duplicate(types::read_order_status(value), had_duplicate, input);
    (void)types::opaque_id(value);
}

void write_seeds() {
    using nk::fuzz::write_seed;
    // An order with its fields filled in, in both the single form (file_name, url) and the list
    // form (file_names, urls).
    ordered const order = {
        {"id", 12345},
        {"name", "Zamówienie Kowalski"},
        {"created_at", "2025-03-01 10:00:00"},
        {"deleted_at", nullptr},
        {"size", 73400320},
        {"total_photos", 120},
        {"md5", "d41d8cd98f00b204e9800998ecf8427e"},
        {"status", "new"},
        {"downloaded_at", nullptr},
        {"license_id", 7},
        {"license_name", "Sklep \"Foto\""},
        {"file_name", "12345.zip"},
        {"url", "https://files.example/12345.zip"},
        {"file_names", {"12345-1.zip", "12345-2.zip"}},
        {"urls", {"https://files.example/1", "https://files.example/2"}},
        {"carts", {1, 2}},
    };
    // The opposite case: a string id, a null licence, a time written with T and Z, and the other
    // fields missing.
    ordered const sparse = {{"id", "A-1"},
                            {"name", "x"},
                            {"created_at", "2025-03-01T10:00:00Z"},
                            {"status", "done"},
                            {"license_id", nullptr}};
    ordered const page = {{"orders", {order, sparse}}};
    write_seed("orders_page.json", json::dump(page));
    // The same page one level down, which reaches the record readers through the target's second
    // call, on "data".
    write_seed("orders_envelope.json", json::dump(ordered{{"status", true}, {"data", page}}));
    write_seed(
        "token_pair.json",
        json::dump(ordered{
            {"status", true},
            {"data", {{"jwt_token", "aGVhZA.eyJleHAiOjE3fQ.c2ln"}, {"refresh_token", "r-1"}}}}));
    types::SessionInfo const session{.user_id = 5, .licenses = {3, 5}};
    write_seed("session.json", json::dump(session.to_json()));
    // Written by the same helper as the round trip, so the seed has the shape the reader is later
    // given back.
    write_seed("licenses.json",
               json::dump(list_json(std::vector<types::License>{{"1", "Sklep"}, {"x-2", "Ząb"}})));
    write_seed("statuses.json", json::dump(list_json(std::vector<types::OrderStatusKv>{
                                    {"new", "Nowe"}, {"done", "Zrealizowane"}})));
    // Typed out by hand, since an ordered object keeps one value per key and could not hold name
    // twice.
    write_seed("duplicate.json", R"({"id":1,"name":"a","name":"b","created_at":"x","status":"s"})");
    // Edges of the number types: 1e400 is beyond a double, -9223372036854775808 is the smallest
    // 64-bit integer, and 18446744073709551616 is one more than the largest unsigned one.
    write_seed("numbers.json", R"([0,-0,1.0,1e400,-9223372036854775808,18446744073709551616,0.1])");
    // Holds a surrogate pair, two escapes that make one character, beside short escapes and plain
    // UTF-8 letters.
    write_seed("strings.json", R"(["\u00e9\ud83d\ude00","\n\t\\\"","żółć"])");
    // Sixty-four arrays inside each other, to give the fuzzer a start towards deep nesting.
    write_seed("nested.json", std::string(64, '[') + std::string(64, ']'));
}

}  // namespace

NK_FUZZ_SEEDS_BY(write_seeds)

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const strict = json::parse_strict(input);
    auto const marked = json::parse_marking_duplicates(input);
    if (strict) {
        // What is accepted, nlohmann accepts too, as the same value.
        auto const reference = ordered::parse(input, nullptr, /*allow_exceptions=*/false);
        // With exceptions off, nlohmann returns a discarded value for a text it refuses, so that
        // is tested before the comparison.
        NK_FUZZ_CHECK(!reference.is_discarded() && reference == *strict,
                      "a text read other than nlohmann reads it", input);
        // The strict reader accepts no repeated key, so after its success the marking reader has
        // nothing to mark and must agree.
        NK_FUZZ_CHECK(marked && *marked == *strict,
                      "the marking reader differs where no key repeats", input);
        auto const again = json::parse_strict(json::dump(*strict));
        NK_FUZZ_CHECK(again && *again == *strict, "a value written and read again changed", input);
    } else if (marked) {
        NK_FUZZ_CHECK(says_duplicate(strict.error()),
                      "only a repeated key may part the two readers", input);
    }
    // Reached without a marked value only when both readers refused the text, as the checks above
    // abort if strict alone took it.
    if (!marked) return 0;
    // Sound only after the check above, which has shown that a strict refusal of a text the other
    // reader takes means a repeated key.
    bool const had_duplicate = !strict;
    read_records(*marked, had_duplicate, input);
    if (marked->is_object()) {
        if (auto const it = marked->find("data"); it != marked->end()) {
            // The flag speaks for the whole text: in {"a":1,"a":2,"data":{}} the repeat lies
            // outside data, yet it also lifts the check for the records inside.
            read_records(*it, had_duplicate, input);
        }
    }
    return 0;
}
