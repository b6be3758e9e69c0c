/*
 * Tests the updater in its three stages: comparing versions, checking a manifest for an offer, and
 * installing the offered program. Signatures come from the real minisign tool, so tests that need
 * it are skipped where it is missing. Manifests and programs are served by local fake hosts, one
 * over https and one over plain http, and the second must receive no request. The install tests
 * put an old program in a folder of its own, then compare its content, its mode and the folder's
 * listing after every attempt.
 */
#include "platform/updater.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"
#include "support/fake_tls.hpp"
#include "support/temp_dir.hpp"

namespace nk::platform::updater {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::FileSpec;
using test::read_file;
using test::TempDir;
using test::write_file;

// EVP_EncodeBlock also writes a closing NUL, hence the extra byte that the resize drops again. For
// 4 raw bytes the buffer is 4 * 2 + 1 = 9 long and n is 8.
std::string b64(std::string_view raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(raw.data()),
                                  static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Takes whole groups of four characters, padding included. "YQ==" first decodes to 3 bytes; the
// two padding signs then remove two of them and leave "a".
std::string unb64(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    int const n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0) << text;
    out.resize(static_cast<std::size_t>(n));
    while (text.ends_with('=')) {  // EVP_DecodeBlock counts padding as zero bytes
        text.remove_suffix(1);
        out.pop_back();
    }
    return out;
}

// Returns only lines closed by a newline; text after the last one is dropped. For a file that ends
// in a newline, join_lines restores it byte for byte, so a patched file differs only where a test
// changed it.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
        lines.push_back(text.substr(start, at - start));
    }
    return lines;
}

std::string join_lines(std::vector<std::string> const& lines) {
    std::string text;
    for (auto const& line : lines) text += line + "\n";
    return text;
}

// Rewrites the Base64 payload on line `index` of a minisign file.
std::string patch_payload(std::string const& file, std::size_t index,
                          std::function<void(std::string&)> const& change) {
    // Index 0 is the first line. In a minisign file the lines at 1 hold the key or the signature,
    // and the line at 3 of a signature file holds the global signature. A missing line makes at()
    // throw.
    auto lines = lines_of(file);
    std::string raw = unb64(lines.at(index));
    change(raw);
    lines.at(index) = b64(raw);
    return join_lines(lines);
}

// The literal is split after \x7f because the E of ELF is itself a hex digit and would be read as
// part of the escape. The whole content is 7 + 300 = 307 bytes.
std::string const kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(300, 'p');

// Key pairs and signatures made by the minisign tool in a temporary folder.
class Minisign {
  public:
    static bool available() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

    explicit Minisign(fs::path dir) : dir_(std::move(dir)) {}

    // The public-key file's text.
    std::string generate(std::string const& name) {
        // The -W option makes a key without a password, so nothing has to be typed here or when
        // signing.
        run(fmt::format("minisign -G -W -p {0}.pub -s {0}.key", name));
        return read_file(dir_ / (name + ".pub"));
    }

    // The signature file's text; "ED" unless legacy.
    std::string sign(std::string const& key, std::string const& data, bool legacy = false) {
        // A new number for each call gives every signature its own data file and signature file,
        // so repeated calls in one test don't collide.
        auto const n = std::to_string(++count_);
        write_file(dir_ / ("data" + n), data);
        // The trusted comment is fixed by -t, which keeps the tool from writing its default one.
        // The -l option selects the older form, whose payload starts with "Ed".
        run(fmt::format("minisign -S {} -s {}.key -m data{} -x data{}.minisig -t 'file:app'",
                        legacy ? "-l" : "", key, n, n));
        return read_file(dir_ / ("data" + n + ".minisig"));
    }

  private:
    void run(std::string const& command) {
        // The cd lets key and data files be named without a path. Input comes from /dev/null, so a
        // tool that asks a question meets end-of-file instead of hanging the test.
        auto const full =
            fmt::format("cd '{}' && {} >/dev/null 2>&1 </dev/null", dir_.string(), command);
        ASSERT_EQ(std::system(full.c_str()), 0) << command;
    }

    fs::path dir_;
    int count_ = 0;
};

class UpdaterSignature : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test reaches for keys that
        // were never made.
        if (!Minisign::available()) GTEST_SKIP() << "minisign is not installed";
    }
    TempDir dir_;
    // Must stay below dir_: members are built in the order of their declaration, and this one
    // takes the folder's path.
    Minisign tool_{dir_.path()};
};

TEST_F(UpdaterSignature, AcceptsBothFormsAndRefusesEveryAlteration) {
    std::string const pub = tool_.generate("k");
    std::string const other_pub = tool_.generate("other");
    std::string const data = "the new program";

    struct Texts {
        // Every case alters its own copy of these three, so one alteration can't leak into the
        // next.
        std::string pub, sig, data;
    };
    struct Case {
        char const* name;
        std::function<void(Texts&)> alter;
        char const* error;  // nullptr: verifies
    };
    // Changes a single bit. Key and signature payloads begin with two bytes for the form and eight
    // for the key id, so offset 3 falls in the id and offset 40 in the signature proper.
    auto const flip = [](std::string& s, std::size_t at) { s.at(at) ^= 0x01; };
    Case const cases[] = {
        {"untouched", [](Texts&) {}, nullptr},
        {"data byte", [&](Texts& t) { flip(t.data, 4); },
         "Podpis aktualizacji jest nieprawidłowy."},
        {"data longer", [](Texts& t) { t.data += '\n'; },
         "Podpis aktualizacji jest nieprawidłowy."},
        {"signature byte",
         [&](Texts& t) { t.sig = patch_payload(t.sig, 1, [&](std::string& r) { flip(r, 40); }); },
         "Podpis aktualizacji jest nieprawidłowy."},
        {"form swapped",
         [&](Texts& t) {
             // The second byte tells the two forms apart: "ED" signs a hash of the data, "Ed" the
             // data itself. The signature bytes stay genuine, yet they are then checked against
             // the wrong message.
             t.sig =
                 patch_payload(t.sig, 1, [](std::string& r) { r[1] = r[1] == 'D' ? 'd' : 'D'; });
         },
         "Podpis aktualizacji jest nieprawidłowy."},
        {"trusted comment",
         [](Texts& t) {
             auto lines = lines_of(t.sig);
             lines.at(2) = "trusted comment: file:other";
             t.sig = join_lines(lines);
         },
         "Podpis komentarza aktualizacji jest nieprawidłowy."},
        {"global signature byte",
         [&](Texts& t) { t.sig = patch_payload(t.sig, 3, [&](std::string& r) { flip(r, 10); }); },
         "Podpis komentarza aktualizacji jest nieprawidłowy."},
        // Another key posing under the signer's id: only the Ed25519 check can tell.
        {"another key, same id",
         [&](Texts& t) {
             // Bytes 2 to 9 are the key id. Copying them into the other key gets it past the id
             // comparison, so the failure has to come from the signature itself.
             std::string const id = unb64(lines_of(t.pub).at(1)).substr(2, 8);
             t.pub = patch_payload(other_pub, 1, [&](std::string& r) { r.replace(2, 8, id); });
         },
         "Podpis aktualizacji jest nieprawidłowy."},
        {"another key", [&](Texts& t) { t.pub = other_pub; },
         "Podpis aktualizacji pochodzi z innego klucza."},
        // The right key under another id: only the id check can tell.
        {"key id differs",
         [&](Texts& t) { t.pub = patch_payload(t.pub, 1, [&](std::string& r) { flip(r, 3); }); },
         "Podpis aktualizacji pochodzi z innego klucza."},
        {"signature file cut",
         [](Texts& t) {
             // Three lines remain, without the global signature, and the file is refused as
             // malformed rather than as wrongly signed.
             auto lines = lines_of(t.sig);
             lines.pop_back();
             t.sig = join_lines(lines);
         },
         "Nieprawidłowy podpis aktualizacji."},
        {"key line not Base64",
         [](Texts& t) {
             auto lines = lines_of(t.pub);
             // The asterisk is outside the Base64 alphabet. The outer encoding is applied
             // afterwards and stays valid, so the error must come from decoding the inner line.
             lines.at(1).insert(5, "*");
             t.pub = join_lines(lines);
         },
         "Nieprawidłowy klucz publiczny aktualizacji."},
    };
    for (bool const legacy : {false, true}) {
        std::string const sig = tool_.sign("k", data, legacy);
        ASSERT_EQ(lines_of(sig).size(), 4U);
        for (auto const& c : cases) {
            Texts t{pub, sig, data};
            c.alter(t);
            // The key and the signature are passed as complete minisign files, each encoded once
            // more as Base64; the data goes in raw.
            auto const result = verify_signature(b64(t.pub), b64(t.sig), t.data);
            SCOPED_TRACE(fmt::format("{} ({})", c.name, legacy ? "Ed" : "ED"));
            if (c.error == nullptr) {
                EXPECT_TRUE(result.has_value()) << result.error().message();
            } else {
                EXPECT_EQ(result, Status(fail(AppError::other(c.error))));
            }
        }
    }
}

TEST(UpdaterVersions, FollowSemanticVersionOrder) {
    // Ascending.
    char const* const order[] = {
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.1",
        "1.2.0",
        "3.1.1",
        "3.1.2-rc.1",
        "3.1.10",
        "3.10.0",
        "10.0.0",
        "99999999999999999999.0.0",
    };
    // Each entry is compared with all the others and with itself, so swapped arguments and
    // equality are covered too. The last entry has a major number too large for 64 bits, and
    // beta.2 before beta.11 needs numeric order.
    std::size_t const n = std::size(order);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            auto const c = compare_versions(order[i], order[j]);
            ASSERT_TRUE(c.has_value()) << order[i] << " " << order[j];
            // Only the sign counts, so both sides are reduced to -1, 0 or 1. For i = 3 and j = 5
            // the right side is 0 - 1 = -1, meaning the first version is the lower one.
            EXPECT_EQ((*c > 0) - (*c < 0), (i > j) - (i < j)) << order[i] << " vs " << order[j];
        }
    }
}

TEST(UpdaterVersions, IgnoreBuildMetadataAndRefuseNonVersions) {
    // The result is an optional, so comparing it with 0 also fails if either text was refused as a
    // version.
    EXPECT_EQ(compare_versions("1.0.0+build.7", "1.0.0"), 0);
    EXPECT_EQ(compare_versions("1.0.0-rc.1+exp.sha.5114f85", "1.0.0-rc.1+other"), 0);

    char const* const not_versions[] = {
        "3.1",        "v3.1.2", "3.1.2.4", "01.0.0", "1.01.0",    "1.0.0-",    "1.0.0-01", "1.0.0+",
        "1.0.0-a..b", "1..0",   "",        "1.0.0 ", "1.0.0-a_b", "1.0.0+a+b", "-1.0.0",   "1.0.x",
    };
    // Each text is tried on both sides, because a refusal must not depend on which argument is
    // malformed.
    for (char const* text : not_versions) {
        EXPECT_EQ(compare_versions(text, "1.0.0"), std::nullopt) << text;
        EXPECT_EQ(compare_versions("1.0.0", text), std::nullopt) << text;
    }
}

// The newline in the notes becomes an escape in the JSON text, so an offer that shows a real
// newline proves the notes were decoded.
std::string manifest(std::string_view version, nlohmann::ordered_json platforms) {
    nlohmann::ordered_json m = {{"version", version},
                                {"notes", "Poprawki\nbłędów"},
                                {"pub_date", "2025-03-01T10:00:00Z"},
                                {"platforms", std::move(platforms)}};
    return m.dump();
}

// The only platform entry that these tests expect to be accepted. The check hands its address and
// signature on unchanged, and the tests compare them as text.
nlohmann::ordered_json linux_entry() {
    return {{"linux-x86_64", {{"url", "https://files.example/app"}, {"signature", "c2ln"}}}};
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The update host over https, trusted through a root made for the test, and a plain-http host
// beside it that must never be asked.
class UpdaterFetch : public ::testing::Test {
  protected:
    http::Client client() const {
        // A transfer that is not ended where it should be stalls: fail soon rather than in 60 s.
        auto c = http::Client::create({.follow_redirects = true,
                                       .extra_roots = roots_,
                                       .stall_limit = std::chrono::seconds(10)});
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    struct Address {
        char const* name;
        std::string url;
    };
    // Serves `content` as `name` on both hosts; the two addresses that reach it over plain http:
    // directly, and through a redirect from the https host.
    std::vector<Address> plain_http_addresses(std::string const& name, std::string const& content) {
        // The same content is on both hosts, so a refusal can be due only to how it is reached.
        // Redirects are on in client(), which lets the second address lead to the plain host.
        plain_.add_file(name, {.content = content});
        service_.add_file(name, {.content = content});
        service_.add_file(
            "moved-" + name,
            {.content = "", .status = 302, .headers = {{"Location", plain_.file_url(name)}}});
        return {{"plain http address", plain_.file_url(name)},
                {"redirect to plain http", service_.file_url("moved-" + name)}};
    }
    static void expect_plain_http_refused(AppError const& error) {
        EXPECT_TRUE(error.is(AppError::Kind::Http)) << error.debug();
        EXPECT_NE(error.message().find("only https"), std::string::npos) << error.message();
    }

    // The order matters: the certificates are written into the folder, the https host uses them,
    // and roots_ loads the same authority so that the client accepts that host. Destruction runs
    // backwards, so the folder outlives its users.
    TempDir pki_dir_;
    test::TestPki pki_ = test::make_test_pki(pki_dir_.path());
    FakeService service_{{.tls = pki_}};
    FakeService plain_;
    std::shared_ptr<http::ExtraRoots const> roots_ = *http::load_extra_roots(pki_.ca_cert);
};

class UpdaterCheck : public UpdaterFetch {
  protected:
    Config config() const {
        return {
            .endpoint = service_.file_url("latest.json"), .pubkey = "", .current_version = "3.1.1"};
    }
    Result<std::optional<Offer>> check_with(FileSpec file) {
        // Served under the same name on every call, so each case in a table takes the place of the
        // one before.
        service_.add_file("latest.json", std::move(file));
        return check(client(), config());
    }
};

TEST_F(UpdaterCheck, OffersOnlyANewerVersion) {
    struct Case {
        char const* name;
        FileSpec file;
        char const* offered;  // nullptr: no offer
    };
    // All cases are measured against the current version 3.1.1. Status 204 and a version that is
    // not higher are both successes without an offer, not errors.
    Case const cases[] = {
        {"204", {.content = "", .status = 204}, nullptr},
        {"same", {.content = manifest("3.1.1", linux_entry())}, nullptr},
        {"lower", {.content = manifest("3.0.9", linux_entry())}, nullptr},
        {"pre-release of the same", {.content = manifest("3.1.1-rc.1", linux_entry())}, nullptr},
        {"same with build metadata", {.content = manifest("3.1.1+b7", linux_entry())}, nullptr},
        {"higher", {.content = manifest("3.1.2", linux_entry())}, "3.1.2"},
        {"higher by number, lower as text",
         {.content = manifest("3.1.10", linux_entry())},
         "3.1.10"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const found = check_with(c.file);
        if (!found) {
            ADD_FAILURE() << found.error().message();
            // Moves on instead of asserting, so one broken case doesn't hide the rest of the
            // table.
            continue;
        }
        if (c.offered == nullptr) {
            EXPECT_FALSE(found->has_value());
            continue;
        }
        if (!found->has_value()) {
            ADD_FAILURE() << "no offer";
            continue;
        }
        // The first star opens the result, the second the optional offer; both were checked above.
        Offer const& offer = **found;
        EXPECT_EQ(offer.version, c.offered);
        EXPECT_EQ(offer.body, "Poprawki\nbłędów");
        EXPECT_EQ(offer.date, "2025-03-01T10:00:00Z");
        EXPECT_EQ(offer.url, "https://files.example/app");
        EXPECT_EQ(offer.signature, "c2ln");
    }
}

TEST_F(UpdaterCheck, OfferWithoutNotesOrDateCarriesNone) {
    // The notes are null and the date is left out altogether; both must end as an empty optional.
    nlohmann::ordered_json m = {
        {"version", "4.0.0"}, {"notes", nullptr}, {"platforms", linux_entry()}};
    auto const found = check_with({.content = m.dump()});
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->body, std::nullopt);
    EXPECT_EQ((*found)->date, std::nullopt);
}

TEST_F(UpdaterCheck, FailsOnAnythingButTheManifest) {
    nlohmann::ordered_json const darwin = {
        {"darwin-x86_64", {{"url", "https://files.example/app"}, {"signature", "c2ln"}}}};
    nlohmann::ordered_json const no_signature = {
        {"linux-x86_64", {{"url", "https://files.example/app"}}}};
    struct Case {
        char const* name;
        FileSpec file;
    };
    // The 500 case carries a manifest that would otherwise be offered, so its status alone must
    // fail it. The case with version 1.0.0 shows that a missing platform entry is an error even
    // when there is nothing newer to offer.
    Case const cases[] = {
        {"500", {.content = manifest("9.0.0", linux_entry()), .status = 500}},
        {"404", {.content = "", .status = 404}},
        {"no entry for this platform", {.content = manifest("9.0.0", darwin)}},
        {"no entry, older version", {.content = manifest("1.0.0", darwin)}},
        {"entry without signature", {.content = manifest("9.0.0", no_signature)}},
        {"platforms not an object",
         {.content = manifest("9.0.0", nlohmann::ordered_json::array())}},
        {"version not semantic", {.content = manifest("v9.0.0", linux_entry())}},
        {"version a number", {.content = R"({"version": 9, "platforms": {}})"}},
        {"not JSON", {.content = "<html>update</html>"}},
        {"trailing text", {.content = manifest("9.0.0", linux_entry()) + " x"}},
        {"duplicate key",
         {.content = R"({"version": "9.0.0", "version": "1.0.0", "platforms": {}})"}},
        {"notes not text",
         {.content = R"({"version": "9.0.0", "notes": 5, "platforms": {"linux-x86_64":
            {"url": "u", "signature": "s"}}})"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const found = check_with(c.file);
        if (found) {
            ADD_FAILURE() << "no error";
            continue;
        }
        EXPECT_TRUE(found.error().is(AppError::Kind::Other)) << found.error().debug();
    }
}

TEST_F(UpdaterCheck, FetchesTheManifestOnlyOverHttps) {
    for (auto const& address :
         plain_http_addresses("latest.json", manifest("9.0.0", linux_entry()))) {
        SCOPED_TRACE(address.name);
        auto cfg = config();
        cfg.endpoint = address.url;
        auto const found = check(client(), cfg);
        ASSERT_FALSE(found.has_value()) << "offered over plain http";
        expect_plain_http_refused(found.error());
    }
    // An empty log shows that the refusal comes before anything is sent, also when the https host
    // redirects to this one.
    EXPECT_TRUE(plain_.requests().empty()) << "a request went out over plain http";
    // The same manifest over https is offered.
    auto const found = check(client(), config());
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_TRUE(found->has_value());
}

TEST_F(UpdaterCheck, ManifestLongerThanOneMebibyteEndsItsTransfer) {
    // A valid manifest of exactly `size` bytes: its notes fill it up.
    auto const sized = [](std::size_t size) {
        auto m = nlohmann::ordered_json::parse(manifest("9.0.0", linux_entry()));
        // Emptied first, so that the dump measures everything but the filling. Each n then adds
        // exactly one byte, as it needs no escape: with 200 bytes of frame, 1,048,576 takes
        // 1,048,376 of them. The size must not be below the frame, or the subtraction wraps.
        m["notes"] = "";
        m["notes"] = std::string(size - m.dump().size(), 'n');
        auto text = m.dump();
        EXPECT_EQ(text.size(), size);
        return text;
    };
    std::string const too_long = sized(kMiB + 1);
    struct Case {
        char const* name;
        FileSpec file;
        bool offered;
    };
    // In the last case the body has 2,097,153 bytes and stalls after 1,118,576, which is 70,000
    // past the cap. The reader thus gets enough to notice the excess but never sees the end.
    Case const cases[] = {
        {"exactly the cap", {.content = sized(kMiB)}, true},
        {"announced one byte longer", {.content = too_long}, false},
        // Nothing would follow the head: only the announced length can end it.
        {"announced far longer, then silence",
         {.content = "", .declared_length = std::uint64_t{1} << 40, .stall_after = 0},
         false},
        // Without a length: ended once the cap is passed, before the body's stall.
        {"no length, longer, then silence",
         {.content = too_long + std::string(kMiB, ' '),
          .chunked = true,
          .stall_after = kMiB + 70000},
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const found = check_with(c.file);
        if (c.offered) {
            ASSERT_TRUE(found.has_value()) << found.error().message();
            EXPECT_TRUE(found->has_value());
            continue;
        }
        if (found) {
            ADD_FAILURE() << "offered";
            continue;
        }
        EXPECT_EQ(found.error(), AppError::other("Manifest aktualizacji jest zbyt duży."))
            << found.error().debug();
    }
}

TEST_F(UpdaterCheck, PassesTransportFailuresThrough) {
    auto const client = http::Client::create({});
    ASSERT_TRUE(client.has_value());
    auto cfg = config();
    // The scheme is refused by the client, and the check must keep that error's kind instead of
    // turning it into one of its own.
    cfg.endpoint = "ftp://127.0.0.1/latest.json";
    auto const found = check(*client, cfg);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().is(AppError::Kind::Http)) << found.error().debug();
}

class UpdaterInstall : public UpdaterFetch {
  protected:
    void SetUp() override {
        if (!Minisign::available()) GTEST_SKIP() << "minisign is not installed";
        // The key has to exist before any test signs, and the folder before reset_target() writes
        // into it.
        pub_ = b64(tool_.generate("k"));
        fs::create_directory(program_dir());
        reset_target();
    }
    void reset_target() const {
        write_file(target(), "old program");
        // The unusual mode 0751 is set explicitly, whatever the umask. A new file created with
        // default permissions would hardly have it, so finding it later shows that it was carried
        // over.
        ASSERT_EQ(::chmod(target().c_str(), 0751), 0);
    }
    // A folder apart from the one where minisign keeps its files, so the listing shows only what
    // the install itself leaves there.
    fs::path program_dir() const { return keys_ / "bin"; }
    fs::path target() const { return program_dir() / "nubo_kesk_gui"; }
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(program_dir())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    mode_t mode() const {
        struct stat st {};
        EXPECT_EQ(::stat(target().c_str(), &st), 0);
        // Drops the file-type bits and keeps the permissions together with the set-id and sticky
        // bits.
        return st.st_mode & 07777;
    }

    Config config() const { return {.endpoint = "", .pubkey = pub_, .current_version = "3.1.1"}; }
    Status install_from(std::string const& url, std::string const& signature,
                        Progress const& progress = {},
                        std::size_t max_program_bytes = kMaxProgramBytes) {
        auto cfg = config();
        cfg.max_program_bytes = max_program_bytes;
        Offer const offer{.version = "3.2.0", .url = url, .signature = signature};
        return install(client(), cfg, offer, target(), progress);
    }
    Status install_served(FileSpec file, std::string const& signature, Progress const& progress) {
        service_.add_file("app", std::move(file));
        return install_from(service_.file_url("app"), signature, progress);
    }
    void expect_untouched() const {
        EXPECT_EQ(read_file(target()), "old program");
        EXPECT_EQ(mode(), 0751U);
        // A temporary file left behind by a failed install would appear here as a second name.
        EXPECT_EQ(folder(), std::vector<std::string>{"nubo_kesk_gui"});
    }

    TempDir keys_;
    Minisign tool_{keys_.path()};
    std::string pub_;
};

TEST_F(UpdaterInstall, ReplacesTheProgramKeepingItsMode) {
    std::optional<std::int64_t> announced;
    std::size_t received = 0;
    std::vector<std::string> events;
    Progress const progress{
        .started =
            [&](std::optional<std::int64_t> length) {
                events.push_back("started");
                announced = length;
            },
        .chunk = [&](std::size_t length) { received += length; },
        .finished = [&] { events.push_back("finished"); },
    };
    auto const done = install_served({.content = kElf}, b64(tool_.sign("k", kElf)), progress);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(read_file(target()), kElf);
    EXPECT_EQ(mode(), 0751U);
    EXPECT_EQ(folder(), std::vector<std::string>{"nubo_kesk_gui"});
    EXPECT_EQ(events, (std::vector<std::string>{"started", "finished"}));
    EXPECT_EQ(announced, static_cast<std::int64_t>(kElf.size()));
    EXPECT_EQ(received, kElf.size());
}

TEST_F(UpdaterInstall, AnyFailureLeavesTheProgramAsItWas) {
    std::string const script = "#!/bin/sh\necho hi\n";
    struct Case {
        char const* name;
        FileSpec file;
        std::string signed_data;
        AppError error;
    };
    // Each case signs signed_data but serves file. In the first the two differ by one byte; in the
    // second the signature is right, so the refusal must come from looking at the content. In the
    // fifth the connection is also cut, yet the announced size has to decide the error.
    Case const cases[] = {
        {"signature of other data",
         {.content = kElf},
         kElf + "x",
         AppError::other("Podpis aktualizacji jest nieprawidłowy.")},
        {"signed, but not a program",
         {.content = script},
         script,
         AppError::other("Plik aktualizacji nie jest programem.")},
        {"404",
         {.content = "", .status = 404},
         kElf,
         AppError::other("Serwer aktualizacji odpowiedział kodem 404.")},
        {"connection cut",
         {.content = kElf, .cut_after = 100},
         kElf,
         AppError::http("pobrany plik aktualizacji jest niepełny")},
        {"announced larger than any program",
         {.content = kElf, .declared_length = std::uint64_t{1} << 30, .cut_after = kElf.size()},
         kElf,
         AppError::other("Plik aktualizacji jest zbyt duży.")},
        // Nothing would follow the head: only the announced length can end it.
        {"announced one byte over 256 MiB, then silence",
         {.content = kElf, .declared_length = 256 * kMiB + 1, .stall_after = 0},
         kElf,
         AppError::other("Plik aktualizacji jest zbyt duży.")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the old program before each case, so a failure in one doesn't spoil the checks
        // of the next.
        reset_target();
        auto const done = install_served(c.file, b64(tool_.sign("k", c.signed_data)), {});
        EXPECT_EQ(done, Status(fail(c.error)));
        expect_untouched();
    }
}

TEST_F(UpdaterInstall, ProgramLongerThanItsCapEndsItsTransfer) {
    constexpr std::size_t kCap = 4096;
    // The filling is 4096 - 307 = 3789 bytes, which lands exactly on the cap. The longer text has
    // 20,480 bytes and stalls after 8192, well past the cap but before its end.
    std::string const fits = kElf + std::string(kCap - kElf.size(), 'p');
    std::string const longer = fits + std::string(4 * kCap, 'q');
    struct Case {
        char const* name;
        FileSpec file;
        // A reference, so fits and longer must outlive the table.
        std::string const& content;
        bool installed;
    };
    Case const cases[] = {
        {"exactly the cap", {.content = fits}, fits, true},
        // Without a length: ended once the cap is passed, before the body's stall.
        {"no length, longer, then silence",
         {.content = longer, .chunked = true, .stall_after = 2 * kCap},
         longer,
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        reset_target();
        std::size_t received = 0;
        // Only one callback is set, so the install must cope with the others being empty.
        Progress const progress{.chunk = [&](std::size_t length) { received += length; }};
        service_.add_file("app", c.file);
        auto const done =
            install_from(service_.file_url("app"), b64(tool_.sign("k", c.content)), progress, kCap);
        // Holds for the refused case as well: bytes beyond the cap are never reported as received.
        EXPECT_LE(received, kCap);
        if (c.installed) {
            ASSERT_TRUE(done.has_value()) << done.error().message();
            EXPECT_EQ(read_file(target()), c.content);
            continue;
        }
        EXPECT_EQ(done, Status(fail(AppError::other("Plik aktualizacji jest zbyt duży."))));
        expect_untouched();
    }
}

TEST_F(UpdaterInstall, FetchesTheProgramOnlyOverHttps) {
    // The signature is genuine for this content, so neither it nor the program can be the reason
    // for the refusals below.
    auto const signature = b64(tool_.sign("k", kElf));
    for (auto const& address : plain_http_addresses("app", kElf)) {
        SCOPED_TRACE(address.name);
        auto const done = install_from(address.url, signature);
        ASSERT_FALSE(done.has_value()) << "installed over plain http";
        expect_plain_http_refused(done.error());
        expect_untouched();
    }
    EXPECT_TRUE(plain_.requests().empty()) << "a request went out over plain http";
    // The same file and signature succeed over https, which shows that the plain-http addresses
    // alone caused the refusals.
    auto const done = install_from(service_.file_url("app"), signature);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(read_file(target()), kElf);
}

}  // namespace
}  // namespace nk::platform::updater
