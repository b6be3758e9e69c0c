/*
 * Exercises the code that reaches CUPS through its command line tools: two parsers of lpstat's
 * answers, the runner that starts a tool and turns its outcome into text or an error, and the
 * printer listing and PDF printing. Where a tool has to run, a FakeTools object stands in for
 * lpstat and lp with canned replies or a shell script and records each call's arguments and
 * environment, so no scheduler is needed. A test therefore sets up its replies first, then calls
 * the function, then reads the recorded calls. Error texts are Polish and compared word for word,
 * so rewording one in the program breaks these tests.
 */
#include "print/printers.hpp"

#include <chrono>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace nk::print {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeTools;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// U+FFFD, the replacement character, as UTF-8 bytes: expected wherever a tool's output does not
// decode.
constexpr char const* kFffd = "\xEF\xBF\xBD";

// A success yields a marker text, so comparing with an expected error message fails readably when
// the call unexpectedly succeeds.
std::string message_of(Status const& s) {
    return s ? std::string("<success>") : s.error().message();
}

// The value is left out on purpose of the comparison: only the error text or the marker comes
// back, however much the tool printed.
template <class T>
std::string message_of(Result<T> const& r) {
    return r ? std::string("<success>") : r.error().message();
}

// --- the lpstat answers ---

struct DestinationsCase {
    char const* output;
    std::vector<std::string> names;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter. Dumped as
// a JSON string, line breaks and tabs appear as escapes on one line.
void PrintTo(DestinationsCase const& c, std::ostream* os) {
    *os << json::dump(nlohmann::ordered_json(c.output));
}

class ParseDestinations : public ::testing::TestWithParam<DestinationsCase> {};

// A carriage return counts as white space at the end of a line, so "A\r\nB\r\n" gives A and B.
// Lines of blanks yield nothing, but repeated names stay: duplicates are not removed here.
TEST_P(ParseDestinations, KeepsTrimmedNonEmptyLinesInOrder) {
    EXPECT_EQ(parse_destinations(GetParam().output), GetParam().names);
}

// The literal with the no-break space is split before "Biuro" because a hex escape swallows every
// hex digit that follows: joined, \xA0B would be read as one escape, as B is a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseDestinations,
    ::testing::Values(DestinationsCase{"", {}}, DestinationsCase{"\n \n\t\n", {}},
                      DestinationsCase{"Office\n", {"Office"}},
                      DestinationsCase{"  Office  \n\nLab_1\n", {"Office", "Lab_1"}},
                      DestinationsCase{"A\r\nB\r\n", {"A", "B"}},
                      DestinationsCase{"last-without-newline", {"last-without-newline"}},
                      DestinationsCase{"Dup\nDup\n", {"Dup", "Dup"}},
                      // Unicode white space (no-break, ideographic) is trimmed as well.
                      DestinationsCase{"\xC2\xA0"
                                       "Biuro\xE3\x80\x80\n",
                                       {"Biuro"}},
                      DestinationsCase{"Drukarka Żółta\n", {"Drukarka Żółta"}}));

struct DefaultCase {
    char const* output;
    // Holds nullopt both for a text without a colon and for one with only blanks after it.
    std::optional<std::string> name;
};

void PrintTo(DefaultCase const& c, std::ostream* os) {
    *os << json::dump(nlohmann::ordered_json(c.output));
}

class ParseDefault : public ::testing::TestWithParam<DefaultCase> {};

// The colons are sought in the whole text and not line by line: "a:b\nc:d" gives "b\nc". A second
// colon ends the name, so "Lab:2" is cut to "Lab", and a text without any second colon runs to its
// end.
TEST_P(ParseDefault, TakesTheTrimmedTextBetweenTheFirstAndSecondColon) {
    EXPECT_EQ(parse_default(GetParam().output), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseDefault,
    ::testing::Values(DefaultCase{"system default destination: Office\n", "Office"},
                      DefaultCase{"no system default destination\n", std::nullopt},
                      DefaultCase{"", std::nullopt},
                      DefaultCase{"system default destination: \n", std::nullopt},
                      DefaultCase{"system default destination:Lab:2\n", "Lab"},
                      DefaultCase{"a:b\nc:d", "b\nc"},
                      DefaultCase{"x:  spaced name  \r\n", "spaced name"}));

// Compared as text, because the order of the keys is part of the check. With no default printer
// the key is still there, holding null.
TEST(PrinterList, JsonHasBothKeysInOrderAndWritesAMissingDefaultAsNull) {
    EXPECT_EQ(json::dump(PrinterList{{}, std::nullopt}.to_json()),
              R"({"printers":[],"default":null})");
    EXPECT_EQ(json::dump(PrinterList{{"A", "B"}, "B"}.to_json()),
              R"({"printers":["A","B"],"default":"B"})");
}

// --- running the tools ---

TEST(RunCapture, AddsLcAllCAndKeepsTheRestOfTheEnvironment) {
    FakeTools tools;
    tools.reply("lpstat", FakeReply{"ok\n", "", 0});
    // LC_ALL is already Polish here, so the check shows that run_capture replaces a present value
    // and does not merely fill a gap. LC_ALL outranks LANG, which is why LANG may stay Polish
    // without changing the tools' language.
    ScopedEnv lc_all("LC_ALL", "pl_PL.UTF-8");
    // The CUPS tools read this variable to find their scheduler; a child started without it would
    // ask a different one.
    ScopedEnv server("CUPS_SERVER", "/run/nk-test/cups.sock");
    ScopedEnv lang("LANG", "pl_PL.UTF-8");
    ScopedEnv unset("NK_SHOULD_BE_ABSENT", std::nullopt);

    auto const r = run_capture("lpstat", {"-e"});
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(*r, "ok\n");  // not trimmed
    auto const calls = tools.calls("lpstat");
    ASSERT_THAT(calls, SizeIs(1));
    auto const& env = calls[0].env;
    EXPECT_EQ(env.at("LC_ALL"), "C");
    EXPECT_EQ(env.at("CUPS_SERVER"), "/run/nk-test/cups.sock");
    EXPECT_EQ(env.at("LANG"), "pl_PL.UTF-8");
    // The child has to get the same PATH as the parent, with the folder of the fakes in front.
    EXPECT_EQ(env.at("PATH").substr(0, tools.bin_dir().string().size()), tools.bin_dir().string());
    EXPECT_EQ(env.count("NK_SHOULD_BE_ABSENT"), 0U);
}

struct FailureCase {
    // Also becomes the test's name suffix through the lambda below, so it must be unique and made
    // of letters and digits.
    char const* name;
    FakeReply reply;
    std::string message;
};

void PrintTo(FailureCase const& c, std::ostream* os) {
    *os << c.name;
}

class RunCaptureFailure : public ::testing::TestWithParam<FailureCase> {};

// The message is built from the program's name, a fixed phrase and standard error trimmed at both
// ends; standard output never enters it, as the "ignored output" row shows. With empty or blank
// standard error the message simply ends after the colon and space.
TEST_P(RunCaptureFailure, NamesTheProgramAndItsTrimmedStandardError) {
    FakeTools tools;
    tools.reply("lp", GetParam().reply);
    auto const r = run_capture("lp", {"-d", "P", "--", "f.pdf"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AppError::Kind::Other));
    EXPECT_EQ(r.error().message(), GetParam().message);
}

// In the InvalidUtf8 row the lone byte FF turns into one replacement character, which keeps the
// message valid UTF-8; nlohmann's dump throws on anything else by default.
INSTANTIATE_TEST_SUITE_P(
    Failures, RunCaptureFailure,
    ::testing::Values(
        FailureCase{"ExitCodeWithText",
                    {"ignored output", "\n  lp: The printer or class does not exist.\n\n", 1},
                    "lp zakończył się błędem: lp: The printer or class does not exist."},
        FailureCase{"EmptyStandardError", {"", "", 2}, "lp zakończył się błędem: "},
        FailureCase{"BlankStandardError", {"", " \r\n\t", 1}, "lp zakończył się błędem: "},
        FailureCase{"InvalidUtf8",
                    {"", "zły\xFF znak\n", 1},
                    std::string("lp zakończył się błędem: zły") + kFffd + " znak"}),
    [](auto const& test_info) { return std::string(test_info.param.name); });

TEST(RunCapture, ChildEndedBySignalIsAFailureWithItsStandardError) {
    FakeTools tools;
    // The shell sends SIGKILL to itself ($$ is its own process id), so it ends without an exit
    // code. That must count as a failure too, and what it wrote before must still be read.
    tools.script("lp", "echo 'about to die' >&2; kill -KILL $$");
    auto const r = run_capture("lp", {});
    EXPECT_EQ(message_of(r), "lp zakończył się błędem: about to die");
}

TEST(RunCapture, StandardOutputIsDecodedLosslyAndNotTrimmed) {
    FakeTools tools;
    // C3 opens a two-byte sequence that "(" cannot continue, so only C3 is replaced and "("
    // survives. The warning on standard error is dropped because the tool succeeded.
    tools.reply("lpstat", FakeReply{"  a\xC3(b \n", "warning on stderr", 0});
    auto const r = run_capture("lpstat", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("  a") + kFffd + "(b \n");
}

// A program that never ran gets a different phrase from one that ran and failed, followed by the
// system's own error text.
TEST(RunCapture, MissingProgramCannotBeStarted) {
    FakeTools tools(/*only_fakes=*/true);
    auto const r = run_capture("nk-no-such-tool", {"-e"});
    EXPECT_EQ(message_of(r), "Nie udało się uruchomić nk-no-such-tool: No such file or directory");
}

struct TimeoutCase {
    std::chrono::milliseconds limit;
    // The limit in seconds as the message writes it, without needless zeros: 250 ms is 0.25 and 1
    // s is plain 1.
    char const* shown;
};

void PrintTo(TimeoutCase const& c, std::ostream* os) {
    *os << c.limit.count() << " ms";
}

class RunCaptureTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// The script writes to standard error before it hangs, yet "started" is missing from the expected
// message: on a timeout the text about the limit takes its place.
TEST_P(RunCaptureTimeout, KillsAHangingToolAndNamesTheLimit) {
    FakeTools tools;
    tools.script("lp", "echo started >&2; sleep 60");
    auto const start = std::chrono::steady_clock::now();
    auto const r = run_capture("lp", {"-d", "P", "--", "x.pdf"}, GetParam().limit);
    // Five seconds of slack allow for a slow machine but stay far below the script's 60. The sleep
    // may be a child of the shell holding the same pipes, so killing the shell alone and then
    // reading to the end of the pipes would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, GetParam().limit + 5s);
    EXPECT_EQ(message_of(r), fmt::format("lp zakończył się błędem: przekroczono limit czasu ({} s)",
                                         GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(Limits, RunCaptureTimeout,
                         ::testing::Values(TimeoutCase{250ms, "0.25"}, TimeoutCase{1s, "1"}));

// A hung print service holds a query for seconds and a card's hand-over for half a minute,
// never for minutes.
TEST(RunCapture, DefaultLimitsAreSecondsNotMinutes) {
    EXPECT_LE(kQueryTimeout, 5s);
    EXPECT_LE(kPrintTimeout, 30s);
}

// Both pipes must be drained at the same time. A tool blocked on writing 3 MB to standard error
// never gets to its standard output, so reading standard output to its end first would leave both
// sides waiting for each other.
TEST(RunCapture, ToolWritingMegabytesToBothPipesNeitherHangsNorLosesOutput) {
    FakeTools tools;
    // Standard error first and well past a pipe's buffer, then standard output.
    tools.script("lpstat",
                 "head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                 "head -c 4000000 /dev/zero | tr '\\0' o; exit ${NK_FAKE_EXIT:-0}");
    {
        auto const r = run_capture("lpstat", {"-e"}, 60s);
        // An error could carry the 3 MB of standard error, so only its beginning goes into the
        // report.
        ASSERT_TRUE(r) << message_of(r).substr(0, 200);
        EXPECT_EQ(*r, std::string(4000000, 'o'));
    }
    {
        // The script takes its exit code from this variable, which the child inherits. The same
        // run now fails, and all 3,000,000 bytes must appear in the message uncut.
        ScopedEnv exit_code("NK_FAKE_EXIT", "1");
        auto const r = run_capture("lpstat", {"-e"}, 60s);
        EXPECT_EQ(message_of(r), "lpstat zakończył się błędem: " + std::string(3000000, 'e'));
    }
}

// --- the printer list ---

TEST(ListPrinters, ReadsDestinationsAndDefault) {
    FakeTools tools;
    tools.reply("lpstat", "-e", FakeReply{"  Office \n\n Lab\r\n", "", 0});
    tools.reply("lpstat", "-d", FakeReply{"system default destination: Lab\n", "", 0});
    auto const r = list_printers();
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(json::dump(r->to_json()), R"({"printers":["Office","Lab"],"default":"Lab"})");
    // Two calls are enough here: a list with names in it needs no check that the service runs,
    // unlike the empty list in the next test.
    auto const calls = tools.calls("lpstat");
    ASSERT_THAT(calls, SizeIs(2));
    EXPECT_THAT(calls[0].args, ElementsAre("-e"));
    EXPECT_THAT(calls[1].args, ElementsAre("-d"));
}

// An empty answer to -e does not tell a service without printers from one that is not running, so
// lpstat -r is asked in between, before the default.
TEST(ListPrinters, NoPrintersOfARunningServiceStillAsksForTheDefault) {
    FakeTools tools;
    tools.reply("lpstat", "-e", FakeReply{"", "", 0});
    tools.reply("lpstat", "-r", FakeReply{"scheduler is running\n", "", 0});
    tools.reply("lpstat", "-d", FakeReply{"no system default destination\n", "", 0});
    auto const r = list_printers();
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(json::dump(r->to_json()), R"({"printers":[],"default":null})");
    auto const calls = tools.calls("lpstat");
    ASSERT_THAT(calls, SizeIs(3));
    EXPECT_THAT(calls[1].args, ElementsAre("-r"));
}

TEST(ListPrinters, FailingDefaultQueryOnlyLeavesTheDefaultEmpty) {
    FakeTools tools;
    tools.reply("lpstat", "-e", FakeReply{"Office\n", "", 0});
    // This output would parse as Office, so the missing default proves that the text of a failed
    // query is not used.
    tools.reply("lpstat", "-d", FakeReply{"destination: Office\n", "lpstat: broken", 1});
    auto const r = list_printers();
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_THAT(r->printers, ElementsAre("Office"));
    EXPECT_EQ(r->default_printer, std::nullopt);
}

TEST(ListPrinters, HangingDefaultQueryOnlyLeavesTheDefaultEmpty) {
    FakeTools tools;
    // Answers -e at once and hangs on anything else, so the 300 ms run out in the query for the
    // default.
    tools.script("lpstat", "if [ \"$1\" = -e ]; then echo Office; else sleep 60; fi");
    auto const r = list_printers(300ms);
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_THAT(r->printers, ElementsAre("Office"));
    EXPECT_EQ(r->default_printer, std::nullopt);
}

TEST(ListPrinters, FailingDestinationQueryFailsTheCallWithoutAskingForTheDefault) {
    FakeTools tools;
    tools.reply("lpstat", "-e", FakeReply{"", "lpstat: Bad file descriptor\n", 1});
    // Would give a valid default if asked; the count of one call shows that neither -d nor -r
    // follows a failed -e.
    tools.reply("lpstat", "-d", FakeReply{"system default destination: X\n", "", 0});
    auto const r = list_printers();
    EXPECT_EQ(message_of(r), "lpstat zakończył się błędem: lpstat: Bad file descriptor");
    EXPECT_THAT(tools.calls("lpstat"), SizeIs(1));
}

TEST(ListPrinters, MissingLpstatFailsWithTheStartError) {
    FakeTools tools(/*only_fakes=*/true);
    auto const r = list_printers();
    ASSERT_FALSE(r);
    // The code is "other": a missing tool is not mistaken for a stopped print service.
    EXPECT_EQ(r.error().to_record(),
              (nlohmann::ordered_json{
                  {"code", "other"},
                  {"message", "Nie udało się uruchomić lpstat: No such file or directory"}}));
}

// --- printing ---

struct PrintArgsCase {
    char const* name;
    std::string printer;
    std::string path;
    std::vector<std::string> args;
};

void PrintTo(PrintArgsCase const& c, std::ostream* os) {
    *os << c.name;
}

class PrintPdfArgs : public ::testing::TestWithParam<PrintArgsCase> {};

// Whatever the operator named the printer and wherever the card lies, lp gets exactly four
// arguments, "--" ends its options before the path, and the path is its bytes as they are (a
// folder name that is not UTF-8 still names that file).
TEST_P(PrintPdfArgs, PassesPrinterAndPathAsSeparateArgumentsAfterTheirMarkers) {
    FakeTools tools;
    tools.reply("lp", FakeReply{"request id is X-1 (1 file(s))\n", "", 0});
    auto const st = print_pdf(GetParam().printer, GetParam().path);
    ASSERT_TRUE(st) << message_of(st);
    auto const calls = tools.calls("lp");
    ASSERT_THAT(calls, SizeIs(1));
    EXPECT_EQ(calls[0].args, GetParam().args);
    EXPECT_EQ(calls[0].env.at("LC_ALL"), "C");
}

// The metacharacters arrive intact only if no shell lies between; one would split at the semicolon
// and run $(id). An empty printer name must stay an argument of its own, or lp would take "--" as
// the value of -d.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PrintPdfArgs,
    ::testing::Values(
        PrintArgsCase{"Plain",
                      "Office",
                      "/data/summaries/A1.pdf",
                      {"-d", "Office", "--", "/data/summaries/A1.pdf"}},
        PrintArgsCase{"OptionLikeNames", "-x", "-card.pdf", {"-d", "-x", "--", "-card.pdf"}},
        PrintArgsCase{"ShellMetacharacters",
                      "P; touch pwned $(id)",
                      "/tmp/a b'c.pdf",
                      {"-d", "P; touch pwned $(id)", "--", "/tmp/a b'c.pdf"}},
        PrintArgsCase{"EmptyPrinterName", "", "/x.pdf", {"-d", "", "--", "/x.pdf"}},
        PrintArgsCase{
            "InvalidUtf8Path", "P", "/tmp/k\xFF.pdf", {"-d", "P", "--", "/tmp/k\xFF.pdf"}}),
    [](auto const& test_info) { return std::string(test_info.param.name); });

TEST(PrintPdf, LogsTheTrimmedConfirmation) {
    FakeTools tools;
    tools.reply("lp", FakeReply{"  request id is Office-7 (1 file(s))\n", "", 0});
    // Has to exist before the call, or the line would be logged uncaptured.
    test::LogCapture logs;
    ASSERT_TRUE(print_pdf("Office", "/x.pdf"));
    EXPECT_THAT(logs.matching("lp: "),
                ElementsAre(::testing::EndsWith(
                    "[nk_downloader_lib::print][INFO] lp: request id is Office-7 (1 file(s))")));
}

TEST(PrintPdf, ReturnsTheToolsErrorUnchangedAndLogsNothing) {
    FakeTools tools;
    tools.reply("lp", FakeReply{"", "lp: Error - The printer or class does not exist.\n", 1});
    // After lp fails, this answer says the scheduler is up, so the failure is not put down to a
    // stopped service and lp's own error comes back as it is.
    tools.reply("lpstat", "-r", FakeReply{"scheduler is running\n", "", 0});
    test::LogCapture logs;
    auto const st = print_pdf("Gone", "/x.pdf");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              AppError::other(
                  "lp zakończył się błędem: lp: Error - The printer or class does not exist."));
    EXPECT_THAT(logs.matching("lp: request"), IsEmpty());
}

TEST(PrintPdf, MissingLpCannotBeStarted) {
    FakeTools tools(/*only_fakes=*/true);
    EXPECT_EQ(message_of(print_pdf("Office", "/x.pdf")),
              "Nie udało się uruchomić lp: No such file or directory");
}

TEST(PrintPdf, HangingLpIsKilledAtTheLimit) {
    FakeTools tools;
    // With exec the shell becomes the sleep, so the process that hangs is the very one that was
    // started.
    tools.script("lp", "exec sleep 60");
    auto const start = std::chrono::steady_clock::now();
    // Where run_capture names the limit in seconds, print_pdf reports a timeout as a print service
    // that does not respond.
    EXPECT_EQ(message_of(print_pdf("Office", "/x.pdf", 300ms)),
              AppError::print_service_not_responding().message());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace nk::print
