/*
 * Checks the queries that pick orders for card printing and that keep the print time and card path
 * in local_meta. Tests seed rows through the fixture, call print_repo on its conn, and compare
 * either the returned value or the raw row that meta reads back. An order may have no local_meta
 * row at all, so the cases cover that state beside rows with only a path, only a time, or both.
 * Calls return a result that can hold an error, so each is asserted before its value is used.
 */
#include "db/print_repo.hpp"

#include <gtest/gtest.h>

#include "support/memory_store.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace nk::db {
namespace {

using Strings = std::vector<std::string>;

// Both helpers go to local_meta with plain SQL instead of through print_repo, so a wrong write
// there cannot be hidden by an equally wrong read.
class PrintRepo : public test::MemoryStore {
  protected:
    // The path and the time are pasted in as SQL text: a string must bring its own quotes, as in
    // "'/c/p.pdf'", and a bare NULL stores null. The order id is quoted here, so it must not
    // contain an apostrophe.
    void add_meta(std::string const& order, char const* pdf_path, char const* printed_at) {
        exec("INSERT INTO local_meta(order_id, card_pdf_path, card_printed_at) VALUES('" + order +
             "', " + pdf_path + ", " + printed_at + ")");
    }

    // card_pdf_path|card_printed_at, or nothing without a row.
    Strings meta(std::string const& order) {
        // The comparisons below rely on the row text joining columns with '|' and spelling a null
        // as NULL, for example "/c/n2.pdf|NULL".
        return rows("SELECT card_pdf_path, card_printed_at FROM local_meta WHERE order_id = '" +
                    order + "'");
    }
};

TEST_F(PrintRepo, CardStateReadsTheOrderAndItsPrintMark) {
    add_order("plain");
    add_order("printed", "deleted_at = '2026-02-03 00:00:00'");
    add_meta("printed", "'/c/p.pdf'", "'2026-02-02 00:00:00'");
    add_order("opened");
    add_meta("opened", "'/c/o.pdf'", "NULL");

    struct Case {
        char const* id;
        // An empty state stands for an order that does not exist, which differs from a CardState
        // whose optional members are empty.
        std::optional<print_repo::CardState> state;
    };
    // "opened" has a local_meta row with a path but no print time, and must read exactly like
    // "plain", which has no row. The last value is the creation time add_order gives when none is
    // passed.
    std::vector<Case> const cases = {
        {"plain", print_repo::CardState{std::nullopt, std::nullopt, "2026-02-01 00:00:00"}},
        {"printed", print_repo::CardState{"2026-02-03 00:00:00", "2026-02-02 00:00:00",
                                          "2026-02-01 00:00:00"}},
        {"opened", print_repo::CardState{std::nullopt, std::nullopt, "2026-02-01 00:00:00"}},
        {"missing", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const state = print_repo::card_state(conn, c.id);
        // A missing order is a successful call holding an empty optional, so this passes for
        // "missing" too and the comparison below tells the cases apart.
        ASSERT_TRUE(state.has_value()) << state.error().message();
        EXPECT_EQ(*state, c.state);
    }
}

TEST_F(PrintRepo, AutomaticSelectionTakesEligibleKeptUnprintedOrdersOfTheSelectedLicenses) {
    struct Case {
        std::string id;
        std::string set;
        char const* printed_at;  // SQL literal; nullptr: no local_meta row
        bool selected;
    };
    // The smallest set of columns that gets an order selected. Most cases append one change to it,
    // so a failing id points at one condition.
    std::string const e = "print_eligible = 1, license_id = 'L1'";
    // The cutoff is inclusive: with 2026-01-15 00:00:00 passed below, an order of that very second
    // is taken and one from 23:59:59 the day before is not.
    std::vector<Case> const cases = {
        {"plain", e, nullptr, true},
        {"not_eligible", "license_id = 'L1'", nullptr, false},
        {"at_cutoff", e + ", created_at = '2026-01-15 00:00:00'", nullptr, true},
        {"before_cutoff", e + ", created_at = '2026-01-14 23:59:59'", nullptr, false},
        {"deleted", e + ", deleted_at = '2026-02-02 00:00:00'", nullptr, false},
        {"canceled", e + ", status = 'canceled'", nullptr, false},
        // Neither the size nor the downloads matter to printing.
        {"empty", e + ", size = 0, downloaded_at = '2026-02-02 00:00:00'", nullptr, true},
        {"printed", e, "'2026-02-02 00:00:00'", false},
        {"opened_only", e, "NULL", true},
        {"other_license", "print_eligible = 1, license_id = 'L2'", nullptr, true},
        {"no_license", "print_eligible = 1", nullptr, true},
    };
    for (auto const& c : cases) {
        add_order(c.id, c.set);
        // A null pointer adds no row, while the text "NULL" adds a row with a path and no print
        // time. Both must count as unprinted.
        if (c.printed_at != nullptr) add_meta(c.id, "'/c/x.pdf'", c.printed_at);
    }

    struct Selection {
        char const* name;
        Strings licenses;
        Strings left_out;
    };
    // An empty licence list switches the filter off. With L1 and L3, the L2 order and the one
    // without a licence drop out; no order has L3, so an id without orders must do no harm.
    std::vector<Selection> const selections = {
        {"every licence", {}, {}},
        {"two selected", {"L1", "L3"}, {"other_license", "no_license"}},
    };
    for (auto const& s : selections) {
        SCOPED_TRACE(s.name);
        Strings want;
        for (auto const& c : cases) {
            if (c.selected && std::ranges::find(s.left_out, c.id) == s.left_out.end()) {
                want.push_back(c.id);
            }
        }
        auto got = print_repo::select_automatic(conn, "2026-01-15 00:00:00", s.licenses);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // Both sides are sorted because the test sets no rule for the order of the returned ids.
        std::ranges::sort(*got);
        std::ranges::sort(want);
        EXPECT_EQ(*got, want);
    }
    // A selected id is a value, not SQL.
    auto const hostile = print_repo::select_automatic(conn, "2026-01-15 00:00:00", {"x' OR 1=1"});
    // Both checks count: a quote that broke the statement would give an error, and a condition
    // that took effect would give rows. Compared as a value, the text matches no licence.
    ASSERT_TRUE(hostile.has_value()) << hostile.error().message();
    EXPECT_TRUE(hostile->empty());
}

TEST_F(PrintRepo, MarkingPrintedKeepsTheCardPathAndMovesTheTime) {
    add_meta("opened", "'/c/o.pdf'", "NULL");
    add_meta("old", "NULL", "'2001-01-01 00:00:00'");
    // Three starting points: "new" has no row, so marking must create one; "opened" has a path and
    // no time; "old" has a time that must be replaced.
    for (auto const* id : {"new", "opened", "old"}) {
        SCOPED_TRACE(id);
        auto const before = print_repo::is_printed(conn, id);
        ASSERT_TRUE(before.has_value()) << before.error().message();
        EXPECT_EQ(*before, std::string(id) == "old");

        ASSERT_TRUE(print_repo::mark_printed(conn, id).has_value());
        auto const after = print_repo::is_printed(conn, id);
        ASSERT_TRUE(after.has_value()) << after.error().message();
        EXPECT_TRUE(*after);
        auto const row = meta(id);
        ASSERT_EQ(row.size(), 1u);
        auto const path = std::string(id) == "opened" ? "/c/o.pdf" : "NULL";
        EXPECT_EQ(row[0].substr(0, row[0].find('|')), path);
        // Comparing as text works because the timestamps have a fixed width and run from year to
        // second.
        EXPECT_GT(row[0].substr(row[0].find('|') + 1), "2001-01-01 00:00:00");
    }
}

TEST_F(PrintRepo, TheCardPathIsSetAndClearedBesideThePrintMark) {
    add_meta("printed", "NULL", "'2026-02-02 00:00:00'");
    ASSERT_TRUE(print_repo::set_card_path(conn, "printed", "/c/p.pdf").has_value());
    // The first call for "new" has to create the row and the second to replace its path. Comparing
    // with a one-element list also shows that no second row appeared.
    ASSERT_TRUE(print_repo::set_card_path(conn, "new", "/c/n.pdf").has_value());
    ASSERT_TRUE(print_repo::set_card_path(conn, "new", "/c/n2.pdf").has_value());
    EXPECT_EQ(meta("printed"), Strings{"/c/p.pdf|2026-02-02 00:00:00"});
    EXPECT_EQ(meta("new"), Strings{"/c/n2.pdf|NULL"});

    ASSERT_TRUE(print_repo::clear_card_path(conn, "printed").has_value());
    EXPECT_EQ(meta("printed"), Strings{"NULL|2026-02-02 00:00:00"});
    EXPECT_EQ(meta("new"), Strings{"/c/n2.pdf|NULL"});
    // No row to clear is no error and makes none.
    ASSERT_TRUE(print_repo::clear_card_path(conn, "missing").has_value());
    EXPECT_TRUE(meta("missing").empty());
}

}  // namespace
}  // namespace nk::db
