// The order-card cache: downloads with their two attempts, the PDF check, refreshes, and
// concurrent fetches of one card.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "summary.hpp"
#include "support/fake_service.hpp"
#include "support/signed_in_client.hpp"
#include "support/temp_dir.hpp"

namespace nk::summary {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The quoted start of the answer follows directly, so for an empty answer the message ends after
// the blank.
constexpr char const* kNotPdf = "Serwer nie zwrócił poprawnego PDF. Odpowiedź: ";

Reply pdf_reply(std::string body) {
    Reply r;
    r.headers = {{"Content-Type", "application/pdf"}};
    r.body = std::move(body);
    return r;
}

// A folder that cannot be opened gives an empty list instead of an exception. The order is the
// file system's own, which does not matter to callers that expect a single entry.
std::vector<std::string> folder_entries(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// Writes beyond `bytes` fail with EFBIG while it lives (the signal that would end the process
// is ignored meanwhile).
class FileSizeLimit {
  public:
    // The signal is ignored before the limit drops, since its default action ends the process. The
    // limit holds for the whole process, threads included, so the object should live no longer
    // than the one write it is meant to break. Only the soft limit is lowered: the hard one stays,
    // which lets the destructor raise it again.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit const lower{bytes, old_limit_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    // The limit goes back first, so that no write can meet the low limit with the default signal
    // action already restored.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;

  private:
    rlimit old_limit_{};
    void (*old_handler_)(int) = nullptr;
};

// The service is declared before the client built on it, so it is constructed first and destroyed
// last. Each test gets a fresh folder, service and session.
struct CardCache : ::testing::Test {
    test::TempDir dir;
    FakeService service;
    std::shared_ptr<api::ApiClient> client = test::signed_in_client(service);

    // The short default pause keeps tests with failing attempts quick; tests that measure the
    // pause, or its absence, pass their own.
    Result<std::filesystem::path> fetch(std::string const& id, bool refresh = false,
                                        std::chrono::milliseconds pause = 50ms) {
        return fetch_summary(*client, dir.path(), id, refresh, pause);
    }
    // Counts from the start of the test and includes second attempts, so the expected numbers
    // below are running totals.
    std::size_t card_requests() { return service.requests("orders/summary").size(); }
};

TEST_F(CardCache, ACachedCardIsServedWithoutARequestOrASession) {
    auto const card = card_path(dir.path(), "A1");
    std::filesystem::create_directories(card.parent_path());
    // This text would fail the PDF check, so getting it back shows that a cached file is returned
    // without being checked again.
    test::write_file(card, "not a pdf at all");
    // With the tokens gone, a fetch that turned to the service first would fail.
    client->tokens().clear();

    auto const got = fetch("A1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, card);
    EXPECT_EQ(test::read_file(card), "not a pdf at all");
    EXPECT_EQ(card_requests(), 0U);
}

TEST_F(CardCache, RefreshReplacesTheCardAndAFailedRefreshKeepsTheOldOne) {
    service.set_card("A1", "%PDF-1.4 first");
    auto const first = fetch("A1");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, card_path(dir.path(), "A1"));
    EXPECT_EQ(test::read_file(*first), "%PDF-1.4 first");

    service.set_card("A1", "%PDF-1.4 second");
    // Without the refresh flag the cached file answers, so the new card on the service goes unseen
    // and the request count stays at 1.
    ASSERT_TRUE(fetch("A1"));
    EXPECT_EQ(test::read_file(*first), "%PDF-1.4 first");
    EXPECT_EQ(card_requests(), 1U);

    ASSERT_TRUE(fetch("A1", true));
    EXPECT_EQ(test::read_file(*first), "%PDF-1.4 second");

    // The reply set here serves both attempts, so the second one cannot rescue the refresh.
    service.set_reply("orders/summary", Reply::error(500, "awaria"));
    auto const failed = fetch("A1", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Serwer zwrócił błąd 500 przy pobieraniu dokumentu.");
    EXPECT_EQ(test::read_file(*first), "%PDF-1.4 second");
    // No partial file is left behind by any of the writes.
    EXPECT_THAT(folder_entries(dir / "summaries"), ElementsAre("A1.pdf"));
}

// A write that fails part-way (here the file size limit) keeps the old card whole and leaves
// nothing of the new one behind.
TEST_F(CardCache, AFailedWriteKeepsTheOldCardAndNoTemporaryFile) {
    service.set_card("A1", "%PDF-1.4 old");
    ASSERT_TRUE(fetch("A1"));
    auto const card = card_path(dir.path(), "A1");
    ASSERT_TRUE(std::filesystem::exists(card));

    // A little over 1 MiB against a limit of 64 KiB: the write gets under way and then fails
    // part-way, which is the case wanted here.
    service.set_card("A1", "%PDF-1.4 " + std::string(1 << 20, 'n'));
    // Declared outside the block so that the limit is lifted again before the checks run and write
    // output of their own. The value set here is overwritten by the fetch.
    Result<std::filesystem::path> got = fail(AppError::other("unset"));
    {
        FileSizeLimit const limit(64 << 10);
        got = fetch("A1", true);
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(AppError::Kind::Io));
    // This is the system's text for EFBIG, which shows that the fetch failed because of the limit
    // and not for another reason.
    EXPECT_THAT(got.error().message(), HasSubstr("File too large"));
    EXPECT_EQ(test::read_file(card), "%PDF-1.4 old");
    EXPECT_THAT(folder_entries(dir / "summaries"), ElementsAre("A1.pdf"));

    // Cards are the owner's alone, whatever mode the file they replace had.
    auto const mode = [&] {
        // Masking with perms::all leaves the nine permission bits and drops set-id and sticky
        // bits.
        return std::filesystem::status(card).permissions() & std::filesystem::perms::all;
    };
    auto const owner_only =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    EXPECT_EQ(mode(), owner_only);
    std::filesystem::permissions(card, std::filesystem::perms::all);
    service.set_card("A1", "%PDF-1.4 new");
    ASSERT_TRUE(fetch("A1", true));
    EXPECT_EQ(test::read_file(card), "%PDF-1.4 new");
    EXPECT_EQ(mode(), owner_only);
}

TEST_F(CardCache, TheIdTravelsAsOnePercentEncodedPathSegment) {
    // Sent unencoded, '#' would begin a fragment and '?' a query, so the service would see only
    // part of the id.
    service.set_card("Z 9#1?", "%PDF-1.4 z");
    auto const got = fetch("Z 9#1?");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, card_path(dir.path(), "Z 9#1?"));
    EXPECT_EQ(test::read_file(*got), "%PDF-1.4 z");
    auto const sent = service.requests("orders/summary");
    ASSERT_EQ(sent.size(), 1U);
    // The recorded target has the escapes undone, so the whole id shows up here as it was given.
    EXPECT_EQ(sent[0].target, "orders/summary/Z 9#1?");
}

struct AttemptCase {
    char const* name;
    std::vector<Reply> replies;  // one per attempt, in order
    // Nothing means success, with the body of the last reply as the card.
    std::optional<std::string> error;
    std::vector<std::string> warnings;  // the texts after "Karta Z 9, "
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the type. Without it a failure would print the struct as raw bytes.
void PrintTo(AttemptCase const& c, std::ostream* os) {
    *os << c.name;
}

class CardAttempts : public CardCache, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(CardAttempts, TwoAttemptsWithAPauseAndAWarningForEachFailure) {
    auto const& c = GetParam();
    for (auto const& r : c.replies) service.push_reply("orders/summary", r);
    test::LogCapture logs;
    auto const started = std::chrono::steady_clock::now();
    // The id needs percent-encoding to reach the service as one path segment.
    auto const got = fetch("Z 9", false, 200ms);
    auto const took = std::chrono::steady_clock::now() - started;

    // One request per queued reply: a first success must end the fetch, and a second failure must
    // not lead to a third attempt.
    EXPECT_EQ(card_requests(), c.replies.size());
    std::vector<std::string> warnings;
    for (auto const& line : logs.matching("[nk_downloader_lib::summary][WARN] Karta Z 9, ")) {
        // Cuts the line just after the id, so that what remains starts with the attempt number, as
        // in "próba 1: ".
        warnings.push_back(
            line.substr(line.find("Karta Z 9, ") + std::string("Karta Z 9, ").size()));
    }
    EXPECT_EQ(warnings, c.warnings);
    // Two replies mean one pause between them, so the fetch takes at least that long; a single
    // reply sets no lower bound.
    if (c.replies.size() == 2) {
        EXPECT_GE(took, 200ms);
    }
    if (c.error) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), *c.error);
        // A refused body must not be left in the cache, since the next plain fetch would serve it
        // without a check.
        EXPECT_FALSE(std::filesystem::exists(dir / "summaries" / card_file_name("Z 9")));
    } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(test::read_file(*got), c.replies.back().body);
    }
}

// The error returned is that of the last attempt, while the log keeps one warning for each. With
// 509 first and HTML second, the caller sees the HTML message and the log holds both. The line
// breaks between the tags are gone from the quote. The first case also shows that the five
// signature bytes alone make an acceptable card.
INSTANTIATE_TEST_SUITE_P(
    Replies, CardAttempts,
    ::testing::Values(
        AttemptCase{"FirstSucceeds", {pdf_reply("%PDF-")}, std::nullopt, {}},
        AttemptCase{"SecondSucceeds",
                    {Reply::error(500, "x"), pdf_reply("%PDF-1.7 ok")},
                    std::nullopt,
                    {"próba 1: Serwer zwrócił błąd 500 przy pobieraniu dokumentu."}},
        // 509 is no throttling here, just another failed status.
        AttemptCase{"BothFailWithTheSecondError",
                    {Reply::error(509, "x"), pdf_reply("<html>\n<body>Błąd</body>\n</html>")},
                    std::string(kNotPdf) + "<html><body>Błąd</body></html>",
                    {"próba 1: Serwer zwrócił błąd 509 przy pobieraniu dokumentu.",
                     std::string("próba 2: ") + kNotPdf + "<html><body>Błąd</body></html>"}},
        AttemptCase{"EmptyAnswers",
                    {pdf_reply(""), pdf_reply("")},
                    std::string(kNotPdf),
                    {std::string("próba 1: ") + kNotPdf, std::string("próba 2: ") + kNotPdf}}),
    [](auto const& test_info) { return std::string(test_info.param.name); });

TEST_F(CardCache, AnEndedSessionFailsAtOnceWithoutASecondAttempt) {
    test::LogCapture logs;
    // The service refuses the refresh: the session is over.
    service.revoke_all_tokens();
    auto started = std::chrono::steady_clock::now();
    // With a 5 s pause, finishing in under 4 s proves that the pause was not taken.
    auto got = fetch("A1", false, 5s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(AppError::Kind::AuthExpired));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(card_requests(), 1U);
    // The refused refresh also clears the session, which sets up the second half of the test.
    EXPECT_FALSE(client->tokens().has_session());

    // No session at all: nothing is sent.
    started = std::chrono::steady_clock::now();
    got = fetch("A1", false, 5s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(AppError::Kind::AuthExpired));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    // Still the one request from the first fetch: without a session the failure comes before
    // anything is sent.
    EXPECT_EQ(card_requests(), 1U);
    // An ended session is reported to the caller only; neither fetch logs a warning about the
    // card.
    EXPECT_THAT(logs.matching("Karta A1"), IsEmpty());
}

// A card longer than 64 MiB is refused as it arrives (the transfer ends), like any other reply
// that is not a card, quoting what had arrived; one exactly at the bound is cached.
TEST_F(CardCache, ACardBeyond64MiBEndsItsTransferAndIsRefused) {
    std::string const head = "%PDF-1.4";
    // The padding arrives as blanks, so the quote is the 8 bytes of the head followed by blanks up
    // to kSnippetBytes.
    std::string const quoted = head + std::string(kSnippetBytes - head.size(), ' ');
    std::uint64_t const bound = kMaxCardBytes;
    struct Case {
        char const* name;
        std::uint64_t length;
        // A chunked reply announces no length, so its size shows only by counting the bytes as
        // they come in.
        bool chunked;
        std::optional<std::string> refused;  // the quoted start; nothing: cached
    };
    for (auto const& c : {Case{"exactly the bound", bound, false, std::nullopt},
                          Case{"one byte more, without a length", bound + 1, true, quoted},
                          Case{"far more, without a length", 4 * bound, true, quoted},
                          // Refused at the head: not a byte of the body is read.
                          Case{"far more, announced", 4 * bound, false, ""}}) {
        SCOPED_TRACE(c.name);
        // The reply is copied into the service, so the counter is shared through a pointer for
        // both sides to see the same total. Each case starts a new one at zero.
        auto const sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        Reply reply = pdf_reply(head);
        // The padding makes up the rest of the body, so head and padding together are exactly
        // `length` bytes.
        reply.padding = c.length - head.size();
        reply.chunked = c.chunked;
        reply.sent = sent;
        service.set_reply("orders/summary", reply);
        auto const got = fetch("A1", true, 1ms);
        if (!c.refused) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(std::filesystem::file_size(*got), bound);
            // The accepted card has to go, because the later cases check that a refusal leaves no
            // card at this path.
            std::filesystem::remove(*got);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), kNotPdf + *c.refused);
        EXPECT_FALSE(std::filesystem::exists(card_path(dir.path(), "A1")));
        // Two attempts, each ended soon after the bound.
        EXPECT_LT(sent->load(), 2 * (bound + bound / 2)) << sent->load();
    }
}

TEST_F(CardCache, AFolderThatCannotBeMadeFailsAtOnceWithoutASecondDownload) {
    // A plain file in the way makes creating the folder fail even for root.
    test::write_file(dir / "summaries", "a file where the cache folder belongs");
    service.set_card("A1", "%PDF-1.4");
    auto const got = fetch("A1", false, 5s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(AppError::Kind::Io));
    EXPECT_THAT(got.error().message(), StartsWith("Błąd pliku: "));
    // The download itself went through; the folder failed after it, and downloading again could
    // not mend that.
    EXPECT_EQ(card_requests(), 1U);
}

// Two fetches of one card at once: each writes a file of its own and renames it into place,
// so the card is always one whole answer, never a mix, and a reader never sees half a card.
TEST_F(CardCache, ConcurrentFetchesOfOneCardNeverShareAPartialFile) {
    // The two bodies differ from their sixth byte on, so a mixture of them equals neither. Over 8
    // MiB each, they give the two writes time to overlap.
    std::string const a = "%PDF-A" + std::string(8 << 20, 'a');
    std::string const b = "%PDF-B" + std::string(8 << 20, 'b');
    for (int round = 0; round < 3; ++round) {
        // One reply for each fetch. Which thread gets which is not settled, so either body is
        // accepted at the end.
        service.push_reply("orders/summary", pdf_reply(a));
        service.push_reply("orders/summary", pdf_reply(b));
        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        std::thread reader([&] {
            auto const card = card_path(dir.path(), "X-1");
            while (!done) {
                auto const seen = test::read_file(card);
                // An empty read counts as no card yet, which is what the reader meets before the
                // first rename of the first round. Anything else has to equal one of the two whole
                // bodies.
                if (!seen.empty() && seen != a && seen != b) ++torn;
            }
        });
        Result<std::filesystem::path> r1 = fail(AppError::other("unset"));
        Result<std::filesystem::path> r2 = fail(AppError::other("unset"));
        // Each thread writes a result of its own, which is read only after the joins, so no lock
        // is needed.
        std::thread t1([&] { r1 = fetch("X-1", true); });
        std::thread t2([&] { r2 = fetch("X-1", true); });
        t1.join();
        t2.join();
        // The reader runs until both fetches have ended and is joined before the first ASSERT. A
        // failed ASSERT returns from the test, and destroying a thread that is still joinable
        // would end the process.
        done = true;
        reader.join();

        ASSERT_TRUE(r1) << r1.error().message();
        ASSERT_TRUE(r2) << r2.error().message();
        EXPECT_EQ(*r1, *r2);
        auto const final = test::read_file(*r1);
        EXPECT_TRUE(final == a || final == b);
        EXPECT_EQ(torn.load(), 0);
        // A single entry shows that both temporary files are gone, whichever rename came last.
        EXPECT_THAT(folder_entries(dir / "summaries"), ElementsAre(card_file_name("X-1")));
    }
}

// ---- The PDF check ----

struct PdfCase {
    char const* name;
    std::string body;
    // An empty string is still a refusal, only with nothing to quote, so it must not be confused
    // with nothing.
    std::optional<std::string> snippet;  // nothing: accepted
};

void PrintTo(PdfCase const& c, std::ostream* os) {
    *os << c.name;
}

class PdfCheck : public ::testing::TestWithParam<PdfCase> {};

TEST_P(PdfCheck, AcceptsTheSignatureAndQuotesAnythingElseOnOneLine) {
    auto const st = validate_pdf(GetParam().body);
    if (!GetParam().snippet) {
        EXPECT_TRUE(st) << st.error().message();
        return;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(AppError::Kind::Api));
    EXPECT_EQ(st.error().message(), kNotPdf + *GetParam().snippet);
}

// The quote is cut by bytes before it is decoded. After 199 letters only the first byte of the
// two-byte character fits, and after 198 only two of three; either rest becomes a single U+FFFD.
// As that takes three bytes itself, the quote can exceed 200: 199 + 3 = 202. Two bytes that can
// start no character give one U+FFFD each. The literals there are split because a hex escape takes
// in every hex digit after it, so "\xFEab" would be read as one oversized value.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PdfCheck,
    ::testing::Values(
        PdfCase{"SignatureAlone", "%PDF-", std::nullopt},
        PdfCase{"Pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", std::nullopt},
        PdfCase{"FourBytes", "%PDF", "%PDF"}, PdfCase{"Empty", "", ""},
        PdfCase{"LowerCase", "%pdf-1.4", "%pdf-1.4"},
        PdfCase{"LeadingBlank", " %PDF-1.4", " %PDF-1.4"},
        PdfCase{"HtmlOnOneLine", "<html>\r\n<body>\tNie ma</body>\n</html>",
                "<html><body>Nie ma</body></html>"},
        // Only the first 200 bytes are quoted.
        PdfCase{"Long", std::string(300, 'b'), std::string(200, 'b')},
        // A character cut by the limit becomes one U+FFFD.
        PdfCase{"CutTwoByteChar", std::string(199, 'a') + "\xC4\x85",
                std::string(199, 'a') + "\xEF\xBF\xBD"},
        PdfCase{"CutThreeByteChar", std::string(198, 'a') + "\xE2\x82\xAC",
                std::string(198, 'a') + "\xEF\xBF\xBD"},
        // C0 and C1 controls and DEL go; other characters, the no-break space included, stay.
        PdfCase{"Controls", "x\xC2\x85y\x7F\x01\xC2\xA0z\xC5\xBC", "xy\xC2\xA0z\xC5\xBC"},
        PdfCase{"InvalidBytes",
                "\xFF\xFE"
                "ab",
                "\xEF\xBF\xBD\xEF\xBF\xBD"
                "ab"}),
    [](auto const& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace nk::summary
