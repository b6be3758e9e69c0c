/*
 * Turns JSON text into nlohmann documents and writes documents and strings back as JSON. Both
 * parse functions go through parse_with, which builds the document from read_events and, when that
 * gives up or throws, starts again with nlohmann's own parser, whose verdict and error text are
 * final. Repeated keys either end the parse or leave marker members that first_duplicate looks for
 * later. Input text quoted by duplicate_field, cut_quoted_token and describe passes through
 * quoted_part, which bounds its length.
 */
#include "platform/json.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json_events.hpp"
#include "platform/utf8.hpp"

namespace nk::json {
namespace {

// The length is given because the literal holds NUL bytes: built from the pointer alone, the view
// would end at the first one and be empty.
constexpr std::string_view kDuplicateMarker{"\0dup\0", 5};

// Objects up to this size are searched key by key; larger ones get a hash index of their keys,
// so that reading an object costs time linear in its size.
constexpr std::size_t kIndexFrom = 16;

// Builds the document from nlohmann's SAX events, as its own DOM parser does (a repeated key
// keeps its first place and takes the last value), and either stops at the first repeated
// key or marks it in its object. Faster than the callback parser, and iterative; the depth
// limit protects the callers, whose copies and writes of a document recurse.
class DomBuilder {
  public:
    enum class OnDuplicate { Fail, Mark };

    DomBuilder(ordered& root, OnDuplicate mode) : root_(root), mode_(mode) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(ordered::number_integer_t value) { return put(value); }
    bool number_unsigned(ordered::number_unsigned_t value) { return put(value); }
    bool number_float(ordered::number_float_t value, ordered::string_t const& /*text*/) {
        return put(value);
    }
    // Moves the reader's buffer into the document. EventReader's read_string clears that buffer
    // before filling it again, so it may be left moved-from.
    bool string(ordered::string_t& value) { return put(std::move(value)); }
    // JSON text has no binary values.
    bool binary(ordered::binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*elements*/) { return open(ordered::object()); }
    // Points element_ at the slot that the next value event fills. A repeated key gets its old
    // slot back, so {"a":1,"b":2,"a":3} ends as a = 3, b = 2, in that order.
    bool key(ordered::string_t& key) {
        auto& frame = stack_.back();
        auto& object = frame.container->get_ref<ordered::object_t&>();
        if (auto const at = find(frame, object, key)) {
            if (mode_ == OnDuplicate::Fail) {
                duplicate_ = std::move(key);
                return false;
            }
            // The set copies the key before the list takes it by move. A third occurrence is no
            // longer new to the set, so it adds no second marker.
            if (frame.marked.insert(key).second) frame.duplicates.push_back(std::move(key));
            element_ = &entry(object, *at).second;
            return true;
        }
        // Once find has built the index, it must learn of each new key here. The size before the
        // append is the key's position, and the key has to be copied before the next statement
        // moves it away.
        if (!frame.index.empty()) frame.index.emplace(key, object.size());
        // Not found above: append without the map's own second search.
        element_ = &object.emplace_back(std::move(key), nullptr).second;
        return true;
    }
    // Markers are appended only when the object closes, behind its real members, so they never
    // shift an indexed position or take part in find. In Mark mode {"a":1,"a":2} ends as a = 2
    // plus a null member named by the marker followed by "a".
    bool end_object() {
        auto& frame = stack_.back();
        auto& object = frame.container->get_ref<ordered::object_t&>();
        for (auto const& key : frame.duplicates) {
            object.emplace_back(std::string(kDuplicateMarker) + key, nullptr);
        }
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/) { return open(ordered::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Keeps the text and returns false, which makes sax_parse return false too; parse_with then
    // fetches the text through failure().
    bool parse_error(std::size_t /*position*/, std::string const& /*last_token*/,
                     nlohmann::detail::exception const& ex) {
        error_ = ex.what();
        return false;
    }

    // A refused key stops the parser without a parse_error event, so duplicate_ is looked at
    // first; otherwise error_ would still hold its default text.
    [[nodiscard]] std::string failure() const {
        return duplicate_ ? duplicate_field(*duplicate_) : error_;
    }

  private:
    struct Frame {
        // Not owned: points into the document under root_.
        ordered* container;
        // Position of each key, once the object is large enough to need it.
        std::unordered_map<std::string, std::size_t> index;
        // Keys given again, each once, in the order of their first repetition.
        std::vector<std::string> duplicates;
        std::unordered_set<std::string> marked;
    };

    // ordered_map hides the vector's indexing behind its own key lookup.
    static ordered::object_t::value_type& entry(ordered::object_t& object, std::size_t i) {
        return *(object.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // An empty index means "not built yet", which is unambiguous because it is first filled with
    // at least kIndexFrom keys. The 17th distinct key finds 16 members, indexes them at positions
    // 0 to 15, and is then added by key() at position 16.
    static std::optional<std::size_t> find(Frame& frame, ordered::object_t& object,
                                           std::string const& key) {
        if (frame.index.empty()) {
            if (object.size() < kIndexFrom) {
                for (std::size_t i = 0; i < object.size(); ++i) {
                    if (entry(object, i).first == key) return i;
                }
                return std::nullopt;
            }
            frame.index.reserve(object.size() * 2);
            for (std::size_t i = 0; i < object.size(); ++i) {
                frame.index.emplace(entry(object, i).first, i);
            }
        }
        auto const it = frame.index.find(key);
        if (it == frame.index.end()) return std::nullopt;
        return it->second;
    }

    bool open(ordered container) {
        // Checked before the new container is placed: with 511 open the 512th is accepted, with
        // 512 open the next one is refused.
        if (stack_.size() >= kMaxDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        // place runs before the push, while the top frame is still the parent that receives the
        // new container.
        stack_.push_back({place(std::move(container)), {}, {}, {}});
        return true;
    }

    // Stores a value as the root, as the next array element or in the slot chosen by key(), and
    // returns its address. Growing an array or object may move its elements, but a parent gains
    // none while a child is open, so the container pointers in the stack stay valid until their
    // frames are popped.
    ordered* place(ordered value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        auto* top = stack_.back().container;
        if (top->is_array()) {
            auto& array = top->get_ref<ordered::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *element_ = std::move(value);
        return element_;
    }
    template <class T>
    bool put(T&& value) {
        place(ordered(std::forward<T>(value)));
        return true;
    }

    ordered& root_;
    OnDuplicate mode_;
    std::vector<Frame> stack_;
    // Set by key() and used by the very next value event, before another append to the same object
    // could move the slot.
    ordered* element_ = nullptr;
    std::optional<std::string> duplicate_;
    std::string error_ = "invalid JSON";
};

// nlohmann's syntax errors end with the token they stopped in, quoted whole; that token is
// outside text, so it is cut like any quoted value.
std::string cut_quoted_token(std::string message) {
    // Without a closing quote at the end there is no token to cut.
    if (!message.ends_with('\'')) return message;
    for (std::string_view const opening : {"; last read: '", "number overflow parsing '"}) {
        // The first match is the real opening, even if the token itself contains the same words.
        // For "number overflow parsing '12'" the token starts at 25 and has 28 - 25 - 1 = 2
        // characters, leaving out the closing quote that is put back after the cut.
        auto const at = message.find(opening);
        if (at == std::string::npos) continue;
        auto const start = at + opening.size();
        auto const token = std::string_view(message).substr(start, message.size() - start - 1);
        return message.substr(0, start) + quoted_part(token) + "'";
    }
    return message;
}

std::expected<ordered, std::string> parse_with(std::string_view text,
                                               DomBuilder::OnDuplicate mode) {
    try {
        // A pass that stops midway leaves a partly built document, so the second pass gets a fresh
        // document and builder. A key refused in Fail mode also takes this route and is refused
        // again below, where its error text is returned.
        ordered fast;
        DomBuilder builder(fast, mode);
        if (read_events(text, builder)) return fast;
    } catch (std::exception const&) {
        // Read again below, where nlohmann gives the error.
    }
    ordered root;
    DomBuilder builder(root, mode);
    bool ok = false;
    try {
        ok = ordered::sax_parse(text.begin(), text.end(), &builder,
                                nlohmann::detail::input_format_t::json, /*strict=*/true,
                                /*ignore_comments=*/false);
    } catch (std::exception const& e) {
        return std::unexpected(cut_quoted_token(e.what()));
    }
    if (!ok) return std::unexpected(cut_quoted_token(builder.failure()));
    return root;
}

}  // namespace

std::expected<ordered, std::string> parse_strict(std::string_view text) {
    return parse_with(text, DomBuilder::OnDuplicate::Fail);
}

std::expected<ordered, std::string> parse_marking_duplicates(std::string_view text) {
    return parse_with(text, DomBuilder::OnDuplicate::Mark);
}

// Looks only at the object's own members; nested objects carry their own markers. Markers stand in
// the order of first repetition, so {"a":1,"b":1,"b":2,"a":2} gives "b".
std::optional<std::string> first_duplicate(ordered const& object) {
    if (!object.is_object()) return std::nullopt;
    for (auto const& [key, value] : object.items()) {
        if (key.size() > kDuplicateMarker.size() && key.starts_with(kDuplicateMarker)) {
            return key.substr(kDuplicateMarker.size());
        }
    }
    return std::nullopt;
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", quoted_part(key));
}

std::string quoted_part(std::string_view text) {
    return platform::utf8::clip(text, kMaxQuotedChars);
}

bool is_valid_utf8(std::string_view s) {
    return platform::utf8::is_valid(s);
}

std::string sanitize_utf8(std::string_view s) {
    return platform::utf8::lossy(s);
}

std::string dump(ordered const& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump(nlohmann::json const& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Lets invalid UTF-8 found midway undo the opening quote and all that followed, while keeping
    // what the caller already had in out.
    auto const start = out.size();
    out += '"';
    char const* p = text.data();
    char const* const end = p + text.size();
    // Each round copies a run of plain bytes, then handles the one character that stopped it: a
    // multi-byte character is copied unchanged, anything else is escaped.
    for (;;) {
        char const* const run = p;
        p = detail::plain_end(p, end);
        out.append(run, p);
        if (p == end) break;
        auto const c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            auto const step = platform::utf8::next(text, static_cast<std::size_t>(p - text.data()));
            if (!step.valid) {
                // dump's own replacement of what is not UTF-8
                out.resize(start);
                out += dump(ordered(std::string(text)));
                return;
            }
            out.append(p, step.length);
            p += step.length;
            continue;
        }
        ++p;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out += '"';
}

std::optional<std::int64_t> as_i64(ordered const& value) {
    // Must come first, since is_number_integer is also true for unsigned values.
    // 9223372036854775807 is returned, while 9223372036854775808 gives nothing instead of wrapping
    // to a negative number.
    if (value.is_number_unsigned()) {
        auto const u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::string describe(ordered const& value) {
    switch (value.type()) {
        case ordered::value_t::null:
            return "null";
        case ordered::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case ordered::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case ordered::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case ordered::value_t::number_float:
            // Written by dump so that it reads as JSON would show it, 1.0 keeping its ".0".
            return fmt::format("floating point `{}`", dump(value));
        case ordered::value_t::string:
            // Cut first and escaped afterwards, so the cut cannot split an escape sequence; dump
            // also supplies the surrounding quotes.
            return fmt::format("string {}",
                               dump(ordered(quoted_part(value.get_ref<std::string const&>()))));
        case ordered::value_t::array:
            return "sequence";
        case ordered::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace nk::json
