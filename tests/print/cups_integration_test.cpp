// The printer layer against the real CUPS tools: a throwaway scheduler with a PDF printer,
// and the tools' own answers when no scheduler runs.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "print/printers.hpp"
#include "support/cups_env.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace nk::print {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CupsIntegration, PrintsAPdfThroughARealScheduler) {
    auto env = test::CupsEnv::start();
    if (!env) GTEST_SKIP() << "no CUPS scheduler: " << env.error();
    auto& cups = **env;
    auto const added = cups.add_pdf_printer("NK_PDF");
    ASSERT_TRUE(added) << added.error();
    ASSERT_TRUE(cups.add_pdf_printer("NK_PDF_2"));
    ASSERT_TRUE(cups.set_default("NK_PDF_2"));

    auto const list = list_printers();
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(json::dump(list->to_json()),
              R"({"printers":["NK_PDF","NK_PDF_2"],"default":"NK_PDF_2"})");

    test::TempDir dir;
    // A name that starts with "-" and holds a blank still reaches lp as the file.
    auto const card = dir / "-karta zamówienia.pdf";
    test::write_file(card, test::tiny_pdf());
    test::LogCapture logs;
    auto const printed = print_pdf("NK_PDF", card);
    ASSERT_TRUE(printed) << printed.error().message() << "\n" << cups.error_log();
    EXPECT_THAT(logs.matching("[nk_downloader_lib::print][INFO] lp: request id is NK_PDF-"),
                ::testing::SizeIs(1));

    auto const pdfs = cups.wait_for_pdfs(1);
    ASSERT_EQ(pdfs.size(), 1U) << cups.error_log();
    EXPECT_THAT(test::read_file(pdfs[0]), StartsWith("%PDF-"));

    // A printer that no longer exists: the scheduler's refusal comes back as lp's error.
    auto const gone = print_pdf("NK_REMOVED", card);
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error().message(), StartsWith("lp zakończył się błędem: "));
    EXPECT_THAT(gone.error().message(), HasSubstr("The printer or class does not exist."));
}

// With no scheduler at all, lpstat would answer like a system without printers and lp would
// call the printer missing: both name the stopped print service instead.
TEST(CupsIntegration, WithoutASchedulerTheStoppedPrintServiceIsNamed) {
    test::TempDir dir;
    test::ScopedEnv server("CUPS_SERVER", (dir / "no-scheduler.sock").string());
    test::ScopedEnv lpdest("LPDEST", std::nullopt);
    test::ScopedEnv printer("PRINTER", std::nullopt);
    auto const stopped = AppError::print_service_stopped().to_record();

    auto const list = list_printers(30s);
    ASSERT_FALSE(list) << json::dump(list->to_json());
    EXPECT_EQ(list.error().to_record(), stopped);

    test::write_file(dir / "card.pdf", test::tiny_pdf());
    auto const st = print_pdf("NK_PDF", dir / "card.pdf", 30s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_record(), stopped);
}

}  // namespace
}  // namespace nk::print
