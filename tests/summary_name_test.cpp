/*
 * Checks how an order id becomes the name of its card file, and that an id with dots and slashes
 * stays inside the summaries folder.
 */
#include "summary.hpp"

#include <gtest/gtest.h>

namespace nk::summary {
namespace {

TEST(CardFileName, PlainIdsKeepTheirNameOthersCarryAHash) {
    EXPECT_EQ(sanitize_id("AB-12_x/ż"), "AB12x");
    EXPECT_EQ(sanitize_id("---"), "");
    EXPECT_EQ(card_file_name("Ord123"), "Ord123.pdf");

    auto const dashed = card_file_name("A-1");
    auto const plain = card_file_name("A1");
    EXPECT_EQ(plain, "A1.pdf");
    // Three characters for "A1-", 16 for the hash and 4 for ".pdf", 23 in all.
    ASSERT_EQ(dashed.size(), std::string("A1-").size() + 16 + 4);
    EXPECT_TRUE(dashed.starts_with("A1-"));
    EXPECT_NE(dashed, card_file_name("A_1"));  // same reduced name, different files
    EXPECT_EQ(card_path("/data", "../../x").parent_path(), "/data/summaries");
}

}  // namespace
}  // namespace nk::summary
