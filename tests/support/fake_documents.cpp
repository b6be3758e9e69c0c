/*
 * Builds ZIP and PDF files byte by byte in memory and returns them as strings. Both formats find
 * their parts by byte offset, so each function notes the length of the output just before it
 * appends a part and writes those offsets into an index at the end. For the ZIP that index is the
 * central directory, collected alongside the entries; for the PDF it is the xref table. The PDF
 * text relies on font_encoding and pdf_string numbering the letters of kPolish the same way.
 */
#include "support/fake_documents.hpp"

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/utf8.hpp"

namespace nk::test {

namespace {

// Low byte first, as ZIP wants: 0x5A21 becomes 0x21, 0x5A. Bits above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The card's font encoding: WinAnsi, with the Polish letters that it lacks given the codes
// 1 to 16 (unused by WinAnsi) by name. The standard Helvetica carries these glyphs.
constexpr std::pair<char32_t, char const*> kPolish[] = {
    {U'ą', "aogonek"}, {U'ć', "cacute"}, {U'ę', "eogonek"}, {U'ł', "lslash"},
    {U'ń', "nacute"},  {U'ś', "sacute"}, {U'ź', "zacute"},  {U'ż', "zdotaccent"},
    {U'Ą', "Aogonek"}, {U'Ć', "Cacute"}, {U'Ę', "Eogonek"}, {U'Ł', "Lslash"},
    {U'Ń', "Nacute"},  {U'Ś', "Sacute"}, {U'Ź', "Zacute"},  {U'Ż', "Zdotaccent"},
};
// WinAnsi's own codes above 127 for characters outside Latin-1.
constexpr std::pair<char32_t, unsigned char> kWinAnsi[] = {
    {U'€', 0x80}, {U'‚', 0x82}, {U'„', 0x84}, {U'…', 0x85}, {U'‘', 0x91}, {U'’', 0x92},
    {U'“', 0x93}, {U'”', 0x94}, {U'•', 0x95}, {U'–', 0x96}, {U'—', 0x97}, {U'™', 0x99},
};

std::string font_encoding() {
    // The names take consecutive codes from 1, which must agree with the `i + 1` in pdf_string.
    std::string differences = "[1";
    for (auto const& [cp, name] : kPolish) differences += fmt::format(" /{}", name);
    return "<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences " + differences + "] >>";
}

// A PDF string of the UTF-8 `text` in the card's encoding (octal escapes); a character the
// encoding lacks becomes "?".
std::string pdf_string(std::string_view text) {
    std::string out = "(";
    for (std::size_t at = 0; at < text.size();) {
        auto const step = platform::utf8::next(text, at);
        at += step.length;
        char32_t const cp = step.valid ? step.code_point : U'?';
        unsigned code = '?';
        // Here the WinAnsi code equals the code point, so "ó" (0xF3) needs no table. 0x7F to 0x9F
        // is left out because WinAnsi differs there.
        if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) code = cp;
        for (std::size_t i = 0; i < std::size(kPolish); ++i) {
            // "ł" is at index 3, so it gets code 4 and is written as \004.
            if (kPolish[i].first == cp) code = static_cast<unsigned>(i + 1);
        }
        for (auto const& [from, to] : kWinAnsi) {
            if (from == cp) code = to;
        }
        // Escaping every character covers parentheses and backslashes too, and three full digits
        // keep a following digit from being read as part of the code.
        out += fmt::format("\\{:03o}", code);
    }
    return out + ")";
}

}  // namespace

// Sizes and offsets have 32 bits and the entry count 16, with no ZIP64 records, so archives must
// stay below 4 GiB and 65536 entries. An empty list gives just the 22-byte end record.
std::string make_stored_zip(std::vector<StoredEntry> const& entries) {
    std::string out;
    std::string central;
    // The hour sits above 11 bits of minutes and seconds: 12 << 11.
    constexpr std::uint32_t kDosTime = 0x6000;  // 12:00:00
    // Years count from 1980: 45 << 9 | 1 << 5 | 1. A fixed date keeps the output the same for the
    // same entries.
    constexpr std::uint32_t kDosDate = 0x5A21;  // 2025-01-01
    for (auto const& e : entries) {
        auto const crc = static_cast<std::uint32_t>(crc32(
            0L, reinterpret_cast<Bytef const*>(e.data.data()), static_cast<uInt>(e.data.size())));
        auto const size = static_cast<std::uint32_t>(e.data.size());
        // Taken before the local header is written, since the central directory must point at that
        // header.
        auto const offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0x0800);  // names are UTF-8
        put16(out, 0);       // stored
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc);
        // Compressed and uncompressed size, equal because nothing is compressed.
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;

        put32(central, 0x02014b50);
        put16(central, 0x031E);  // made by Unix, 3.0
        put16(central, 20);
        put16(central, 0x0800);
        put16(central, 0);
        put16(central, kDosTime);
        put16(central, kDosDate);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        bool const folder = !e.name.empty() && e.name.back() == '/';
        // The upper half holds the Unix mode, which readers honour because the entry says it was
        // made by Unix.
        put32(central, (folder ? 0040755u : 0100644u) << 16);
        put32(central, offset);
        central += e.name;
    }
    auto const central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

std::string make_pdf(std::vector<std::string> const& lines) {
    // Each T* moves down 18 points from y = 780. Nothing wraps or breaks to a new page: the 44th
    // line lies at y = 6 and later ones fall below the page.
    std::string content = "BT /F1 14 Tf 56 780 Td 18 TL\n";
    for (auto const& line : lines) content += pdf_string(line) + " Tj T*\n";
    content += "ET\n";

    // Position decides the object number (index + 1), so the "n 0 R" references inside must follow
    // any reordering.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding 6 0 R >>",
        font_encoding(),
    };
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The first object starts at 9, right after the header line.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    auto const xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // An xref entry must be exactly 20 bytes, hence the padded digits and the space before the
    // newline.
    for (auto off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects.size() + 1, xref);
    return out;
}

}  // namespace nk::test
