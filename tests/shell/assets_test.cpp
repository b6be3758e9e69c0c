/*
 * These tests pack small texts with the real Brotli encoder, put them in an in-memory asset table
 * and check what serve, page_policy, script_hash and decompress make of them. The Fixture keeps
 * the plain texts beside the packed ones, so an answer can be compared with the text that went in.
 * The remaining tests work on policies, hashes and streams directly. Policies are compared
 * directive by directive after directives has split them, so a failure shows which one differs.
 */
#include "shell/assets.hpp"

#include <set>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/manifest.hpp"

namespace nk::shell::assets {
namespace {

std::vector<unsigned char> brotli(std::string const& text) {
    // size goes in as the capacity of out and comes back as the number of bytes written.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<uint8_t const*>(text.data()), &size, out.data()));
    // Cut off the unused capacity; left in place, it would follow the stream as trailing bytes,
    // which decompress must reject.
    out.resize(size);
    return out;
}

// A small page: what the generator writes, with one stream that is not Brotli.
struct Fixture {
    // Keys stand in ascending byte order, and streams and entries follow it index by index; put a
    // new file in its sorted place, since a lookup may count on it. The font body needs its
    // explicit length 6, because the plain string constructor would stop at the zero byte after
    // "wOF2".
    std::vector<std::pair<std::string, std::string>> files = {
        {"/about.html", "<p>about</p>"},
        {"/assets/app-x1.js", "export const a = 1;\n"},
        {"/assets/style.css", "body{}"},
        {"/broken.html", ""},  // replaced by garbage below
        {"/docs/index.html", "<p>docs</p>"},
        {"/favicon.svg", "<svg/>"},
        {"/font.woff2", std::string("wOF2\0\1", 6)},
        {"/index.html", "<!doctype html><div id=\"app\"></div>"},
    };
    std::vector<std::vector<unsigned char>> streams;
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    AssetTable table;

    Fixture() {
        for (auto const& [key, body] : files) {
            if (key == "/broken.html") {
                // Six raw bytes instead of an encoded empty text: encoding "" would give a valid
                // stream, and the fallback for unreadable files would go untested.
                streams.push_back({0xde, 0xad, 0xbe, 0xef, 0x00, 0x11});
            } else {
                streams.push_back(brotli(body));
            }
        }
        // Entries are built only once files and streams are complete, and neither changes
        // afterwards, so this holds even if an entry merely refers to its key and bytes.
        for (std::size_t i = 0; i < files.size(); ++i) {
            entries.push_back(AssetEntry{.key = files[i].first, .brotli = streams[i]});
        }
        table = AssetTable{.entries = entries, .script_hashes = hashes};
    }

    std::string body_of(std::string const& key) const {
        for (auto const& [k, b] : files) {
            if (k == key) return b;
        }
        // No file has the body "?", so a mistyped key in a test case fails the comparison instead
        // of matching an empty body.
        return "?";
    }
};

TEST(AssetServing, RequestPathsFindTheirFileOrFallBackToTheIndex) {
    struct Case {
        std::string path;
        std::string key;
        std::string type;
    };
    // Each row gives the request path, the key that must answer and its content type. "/docs"
    // reaches "/docs/index.html" and "/about/" reaches "/about.html", while "%2D" decodes to "-"
    // before the lookup. A path that names nothing still gets status 200 with the index, even when
    // it ends in ".js".
    Case const cases[] = {
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/index.html", "/index.html", "text/html; charset=utf-8"},
        {"/index", "/index.html", "text/html; charset=utf-8"},
        // Client-side routes of the page.
        {"/settings", "/index.html", "text/html; charset=utf-8"},
        {"/login/", "/index.html", "text/html; charset=utf-8"},
        {"/assets/app-x1.js", "/assets/app-x1.js", "text/javascript; charset=utf-8"},
        {"/assets/app%2Dx1.js", "/assets/app-x1.js", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "/assets/style.css", "text/css; charset=utf-8"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/font.woff2", "/font.woff2", "font/woff2"},
        {"/about", "/about.html", "text/html; charset=utf-8"},
        {"/about/", "/about.html", "text/html; charset=utf-8"},
        {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
        {"/assets/missing.js", "/index.html", "text/html; charset=utf-8"},
        // A malformed escape is taken literally and names nothing.
        {"/assets/app%zz.js", "/index.html", "text/html; charset=utf-8"},
        // A stored stream that does not decompress counts as absent.
        {"/broken.html", "/index.html", "text/html; charset=utf-8"},
        {"/broken", "/index.html", "text/html; charset=utf-8"},
    };
    Fixture const page;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const answer = serve(page.table, c.path, "default-src 'self'");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.key, c.key);
        EXPECT_EQ(answer.content_type, c.type);
        EXPECT_EQ(answer.body, page.body_of(c.key));
        // The expected key decides, not the request path: "/docs" has no extension but answers
        // with an .html file, so it must carry a policy.
        EXPECT_EQ(answer.csp.has_value(), c.key.ends_with(".html"));
    }
}

TEST(AssetServing, HtmlCarriesThePagePolicyAndNothingElseDoes) {
    Fixture const page;
    auto const policy = manifest::app_manifest().csp;
    auto const html = serve(page.table, "/", policy);
    // Stop here if there is no policy, since the next line dereferences the optional.
    ASSERT_TRUE(html.csp);
    EXPECT_EQ(*html.csp, page_policy(policy, page.hashes));
    EXPECT_FALSE(serve(page.table, "/assets/app-x1.js", policy).csp);
}

TEST(AssetServing, TableWithoutReadableIndexAnswersNotFound) {
    auto const stream = brotli("x");
    // The only entry is a valid stream, so the 404 comes from having no index to fall back to and
    // not from a decoding failure.
    AssetEntry const entries[] = {{.key = "/a.js", .brotli = stream}};
    AssetTable const table{.entries = entries, .script_hashes = {}};
    auto const answer = serve(table, "/nothing", "");
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(answer.body.empty());
}

// Splits at "; " exactly and keeps empty pieces: "a; " gives "a" and "". A stray separator in a
// generated policy therefore shows up as an extra element and fails the comparison.
std::vector<std::string> directives(std::string const& policy) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto const end = policy.find("; ", start);
        // Without a further separator end is npos, and substr cuts the oversized count down to the
        // rest of the string.
        out.push_back(policy.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

TEST(PagePolicy, AddsSelfAndTheScriptHashesToScriptSrcOnly) {
    std::string_view const hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
    struct Case {
        std::string policy;
        std::vector<std::string> expected;
    };
    // Existing script-src sources stay in front, 'self' is added only where it is not yet listed,
    // and the hashes follow. The last row has no script-src, so one is appended at the end; its
    // outer spaces and the empty directives between the semicolons disappear.
    Case const cases[] = {
        {std::string(manifest::app_manifest().csp),
         {"default-src 'self'", "style-src 'self' 'unsafe-inline'",
          "img-src 'self' data:", "font-src 'self'", "object-src 'none'", "base-uri 'none'",
          "form-action 'none'", "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"}},
        {"default-src 'self'; script-src https://cdn.example",
         {"default-src 'self'",
          "script-src https://cdn.example 'self' 'sha256-AAA=' 'sha256-BBB='"}},
        {"script-src 'self' 'wasm-unsafe-eval'; img-src data:",
         {"script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='", "img-src data:"}},
        // "script-src-elem" is another directive, not script-src.
        {" script-src-elem 'none' ;;",
         {"script-src-elem 'none'", "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy);
        // Vectors compare in order, so the position of script-src and the order of its sources are
        // checked too.
        EXPECT_EQ(directives(page_policy(c.policy, hashes)), c.expected);
    }
}

TEST(PagePolicy, TheWindowPolicyShutsOffWhatThePageNeverUses) {
    auto const policy = directives(std::string(manifest::app_manifest().csp));
    // Order does not matter here, but each lookup needs the whole directive: "object-src 'none'"
    // would not be found if another source were added to it.
    std::set<std::string> const set(policy.begin(), policy.end());
    EXPECT_TRUE(set.contains("object-src 'none'"));
    EXPECT_TRUE(set.contains("base-uri 'none'"));
    EXPECT_TRUE(set.contains("form-action 'none'"));
    // The window serves no local-file protocol.
    EXPECT_EQ(std::string(manifest::app_manifest().csp).find("asset:"), std::string::npos);
}

TEST(ScriptHash, IsBase64OfSha256InPolicySyntax) {
    // The single quotes belong to the result. A SHA-256 digest has 32 bytes, which give 43 Base64
    // characters and one "=". Empty input is hashed like any other text.
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Decompress, RejectsTruncatedAndTrailingBytes) {
    // The repeated letter packs into a stream far shorter than its 20004 bytes of text, so
    // decompress must cope with output many times the size of its input. The different ending
    // shows that the last bytes arrive as well.
    std::string const text(20000, 'z');
    auto stream = brotli(text + "tail");
    EXPECT_EQ(decompress(stream), text + "tail");
    auto truncated = stream;
    // Half a stream may already yield some output, but without the end of the stream the result
    // must be empty, not partial text.
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(decompress(truncated));
    auto trailing = stream;
    // One byte after a complete stream is enough for refusal, although the text before it could be
    // decoded in full.
    trailing.push_back(0x42);
    EXPECT_FALSE(decompress(trailing));
}

}  // namespace
}  // namespace nk::shell::assets
