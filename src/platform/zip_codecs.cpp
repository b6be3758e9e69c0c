/*
 * Turns the compressed bytes of a ZIP entry into plain bytes, one caller-sized piece at a time.
 * make_decoder picks a class by the method number, hands it the Input and runs its init() where
 * there is one, so a decoder that reaches the caller is ready for read(). Deflate, bzip2 and the
 * two liblzma decoders share pump(), which refills the Input, runs one codec step and decides
 * between output, end and error; Stored, Deflate64 and Zstd go their own way. A decoder keeps its
 * stream state between reads, so reads must follow each other and not overlap.
 */
#include "platform/zip_codecs.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/inflate64.hpp"

namespace nk::platform::zip {
namespace {

// Dictionaries of LZMA and XZ are chosen by the archive's author; never let one demand more.
constexpr std::uint64_t kMaxDictionary = std::uint64_t{1} << 30;
// zlib and bzip2 count room in 32-bit unsigned fields. A room capped at 2^30 = 1073741824 fits
// them without loss, so a larger request is served in part and the caller asks again.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;  // one call of a C codec

std::string const kTruncated = "ucięte dane skompresowane";

// Takes any text a std::string can be built from: a temporary is moved into the error, while a
// named string such as kTruncated is copied and stays intact.
template <class T>
std::unexpected<std::string> failure(T&& text) {
    return std::unexpected<std::string>(std::string(std::forward<T>(text)));
}

// What one call of a C codec did: input taken, output written, and whether its stream ended
// or failed (with the text of the failure).
struct Pass {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool ended = false;
    std::optional<std::string> error;
};

// The loop every C codec runs: `call(data, available, out, n, more)` hands the codec what the
// input holds and room for `n` bytes; calls repeat until one writes something, the stream
// ends, or the input runs out before it.
template <class Call>
std::expected<Chunk, std::string> pump(Input& in, std::uint8_t* out, std::size_t n, Call&& call) {
    n = std::min(n, kMaxStep);
    for (;;) {
        // False means the range is used up, yet the codec still gets a call with zero bytes
        // available, since it may hold output that did not fit the last time. Failing here at once
        // would lose that tail.
        auto const more = in.fill();
        if (!more) return std::unexpected(more.error());
        Pass const pass = call(in.data(), in.available(), out, n, *more);
        // Input is consumed before the result is judged, so that the next read starts at the first
        // byte the codec has not taken.
        in.consume(pass.consumed);
        // The end is tested first, since the last call may both write and end: 100 bytes and the
        // end come back as {100, true}. An end without output is {0, true}, the one success with
        // zero bytes.
        if (pass.ended) return Chunk{pass.produced, true};
        if (pass.error) return failure(*pass.error);
        if (pass.produced > 0) return Chunk{pass.produced, false};
        // Nothing written, no end and no input left: another turn would repeat the same call for
        // ever. With input left the loop goes round, as a codec may swallow a whole buffer before
        // it writes.
        if (!*more) return failure(kTruncated);
    }
}

// Hands the bytes on as they are. The end comes with the last bytes instead of in an extra empty
// read, because remaining() is asked after the read; an empty entry gives {0, true} at once.
class Stored final : public Decoder {
  public:
    explicit Stored(std::unique_ptr<Input> in) : in_(std::move(in)) {}
    std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n) override {
        auto const got = in_->read_some(out, n);
        if (!got) return std::unexpected(got.error());
        return Chunk{*got, in_->remaining() == 0};
    }

  private:
    std::unique_ptr<Input> in_;
};

// zlib's state points back at z_, so the object must stay where it is once init() has run.
// make_decoder keeps it behind a unique_ptr, which moves the pointer and not the object.
class Deflate final : public Decoder {
  public:
    explicit Deflate(std::unique_ptr<Input> in) : in_(std::move(in)) {}
    ~Deflate() override {
        if (ready_) inflateEnd(&z_);
    }
    bool init() {
        // Negative window bits select raw deflate: ZIP entries carry no zlib header or checksum
        // around the stream, and with positive bits zlib would look for them and reject the data.
        // MAX_WBITS gives the full 32 KiB window, which also covers streams made with a smaller
        // one.
        ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
        return ready_;
    }
    std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n) override {
        return pump(*in_, out, n,
                    [this](std::uint8_t const* data, std::size_t available, std::uint8_t* to,
                           std::size_t room, bool) {
                        // The cast only meets zlib's C signature; inflate reads through next_in
                        // and does not write.
                        z_.next_in = const_cast<Bytef*>(data);
                        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(available, UINT_MAX));
                        z_.next_out = to;
                        z_.avail_out = static_cast<uInt>(room);
                        // Taken from the clamped field, so the difference after the call is the
                        // true count: 1000 offered and 200 left give 800 consumed, and the 200 are
                        // offered again in the next call.
                        uInt const in_before = z_.avail_in;
                        int const rc = inflate(&z_, Z_NO_FLUSH);
                        Pass pass{in_before - z_.avail_in, room - z_.avail_out, rc == Z_STREAM_END,
                                  std::nullopt};
                        // Z_BUF_ERROR means that no progress was possible with this input and
                        // room, which is no damage: pump then refills or reports cut-off data.
                        if (!pass.ended && rc != Z_OK && rc != Z_BUF_ERROR) {
                            pass.error = fmt::format("błąd dekompresji deflate: {}",
                                                     z_.msg != nullptr ? z_.msg : "nieznany");
                        }
                        return pass;
                    });
    }

  private:
    std::unique_ptr<Input> in_;
    z_stream z_{};
    bool ready_ = false;
};

class Deflate64 final : public Decoder {
  public:
    explicit Deflate64(std::unique_ptr<Input> in) : in_(std::move(in)), inflater_(*in_) {}
    std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n) override {
        auto const r = inflater_.read(out, n);
        if (!r) return std::unexpected(r.error());
        return Chunk{r->bytes, r->end};
    }

  private:
    // inflater_ is built from *in_, so in_ has to stay declared above it: members are initialised
    // in this order and destroyed in reverse.
    std::unique_ptr<Input> in_;
    Inflate64 inflater_;
};

class Bzip2 final : public Decoder {
  public:
    explicit Bzip2(std::unique_ptr<Input> in) : in_(std::move(in)) {}
    ~Bzip2() override {
        if (ready_) BZ2_bzDecompressEnd(&s_);
    }
    bool init() {
        // The zeros ask for no diagnostics and for the faster algorithm that takes more memory.
        ready_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
        return ready_;
    }
    std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n) override {
        return pump(*in_, out, n,
                    [this](std::uint8_t const* data, std::size_t available, std::uint8_t* to,
                           std::size_t room, bool) {
                        s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
                        s_.avail_in =
                            static_cast<unsigned>(std::min<std::size_t>(available, UINT_MAX));
                        s_.next_out = reinterpret_cast<char*>(to);
                        s_.avail_out = static_cast<unsigned>(room);
                        unsigned const in_before = s_.avail_in;
                        int const rc = BZ2_bzDecompress(&s_);
                        Pass pass{in_before - s_.avail_in, room - s_.avail_out, rc == BZ_STREAM_END,
                                  std::nullopt};
                        // A call that merely lacks input returns BZ_OK with nothing written, and
                        // pump sorts that out, so there is no second harmless code to let through
                        // as in Deflate.
                        if (!pass.ended && rc != BZ_OK) {
                            pass.error = fmt::format("błąd dekompresji bzip2 (kod {})", rc);
                        }
                        return pass;
                    });
    }

  private:
    std::unique_ptr<Input> in_;
    bz_stream s_{};
    bool ready_ = false;
};

std::string lzma_text(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR:
            return "brak pamięci";
        // Raised when a stream needs more memory than the limit set in Xz::init. Lzma::init sets
        // no limit and checks the dictionary itself.
        case LZMA_MEMLIMIT_ERROR:
            return "słownik przekracza dozwolony rozmiar";
        case LZMA_FORMAT_ERROR:
            return "nieprawidłowy format";
        case LZMA_OPTIONS_ERROR:
            return "nieobsługiwane opcje";
        case LZMA_DATA_ERROR:
            return "uszkodzone dane";
        case LZMA_BUF_ERROR:
            return kTruncated;
        default:
            return fmt::format("kod {}", static_cast<int>(rc));
    }
}

// Shared pump of the two liblzma decoders. `limit` caps the output when the stream itself
// does not say where it ends (LZMA without end marker).
class LzmaBase : public Decoder {
  public:
    // LZMA_STREAM_INIT puts s_ in a state that lzma_end accepts, so no ready flag is needed, even
    // when init() failed.
    ~LzmaBase() override { lzma_end(&s_); }

  protected:
    // what_ keeps the pointer and not the text, so the text must outlive the decoder; the
    // subclasses pass literals.
    LzmaBase(std::unique_ptr<Input> in, char const* what) : in_(std::move(in)), what_(what) {}

    std::expected<Chunk, std::string> pump_lzma(std::uint8_t* out, std::size_t n) {
        return pump(*in_, out, n,
                    [this](std::uint8_t const* data, std::size_t available, std::uint8_t* to,
                           std::size_t room, bool more) {
                        s_.next_in = data;
                        s_.avail_in = available;
                        s_.next_out = to;
                        s_.avail_out = room;
                        std::size_t const in_before = s_.avail_in;
                        // LZMA_FINISH goes out once fill() finds the range used up. From then on
                        // fill() stays false and avail_in stays 0, which keeps liblzma's rule that
                        // a finishing call is repeated with the same action and input.
                        lzma_ret const rc = lzma_code(&s_, more ? LZMA_RUN : LZMA_FINISH);
                        Pass pass{in_before - s_.avail_in, room - s_.avail_out,
                                  rc == LZMA_STREAM_END, std::nullopt};
                        if (!pass.ended && rc != LZMA_OK) {
                            pass.error =
                                fmt::format("błąd dekompresji {}: {}", what_, lzma_text(rc));
                        }
                        return pass;
                    });
    }

    std::unique_ptr<Input> in_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    char const* what_;
};

class Xz final : public LzmaBase {
  public:
    explicit Xz(std::unique_ptr<Input> in) : LzmaBase(std::move(in), "XZ") {}
    std::expected<void, std::string> init() {
        // The limit counts the decoder's whole memory and not just the dictionary, so 1 MiB is
        // added: 1073741824 + 1048576 = 1074790400 bytes. Without it a dictionary of exactly 1 GiB
        // would be refused. With flags 0, decoding ends after the first .xz stream.
        lzma_ret const rc = lzma_stream_decoder(&s_, kMaxDictionary + (std::uint64_t{1} << 20), 0);
        if (rc != LZMA_OK) return failure(fmt::format("błąd dekompresji XZ: {}", lzma_text(rc)));
        return {};
    }
    std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n) override {
        return pump_lzma(out, n);
    }
};

// ZIP's LZMA: a 4-byte header (version, size of the properties) and the 5 property bytes of
// raw LZMA1, then the stream, with or without an end marker.
class Lzma final : public LzmaBase {
  public:
    Lzma(std::unique_ptr<Input> in, std::uint64_t size, bool end_marker)
        : LzmaBase(std::move(in), "LZMA"), size_(size), end_marker_(end_marker) {}

    std::expected<void, std::string> init() {
        std::array<std::uint8_t, 4> head{};
        if (!in_->read_exact(head.data(), head.size())) return failure(kTruncated);
        // The size is little-endian: bytes 05 00 give 5 | 0 << 8 = 5. The two version bytes before
        // it are read but not judged.
        if ((head[2] | head[3] << 8) != 5) return failure("nieprawidłowy nagłówek LZMA");
        std::array<std::uint8_t, 5> props{};
        if (!in_->read_exact(props.data(), props.size())) return failure(kTruncated);
        lzma_filter probe{LZMA_FILTER_LZMA1, nullptr};
        if (lzma_properties_decode(&probe, nullptr, props.data(), props.size()) != LZMA_OK) {
            return failure("nieprawidłowe właściwości LZMA");
        }
        // No allocator was given, so liblzma took the options from malloc. They are copied out
        // first and then released with free.
        options_ = *static_cast<lzma_options_lzma*>(probe.options);
        std::free(probe.options);
        // The data never reaches back further than its own length.
        std::uint64_t dict = std::min<std::uint64_t>(
            options_.dict_size, std::max<std::uint64_t>(size_, LZMA_DICT_SIZE_MIN));
        // The test comes after the cut to the entry's size: 2 GiB declared for an entry of 10000
        // bytes shrinks to 10000 and passes, while for an entry of 3 GiB it stays 2 GiB and is
        // refused.
        if (dict > kMaxDictionary) return failure("słownik LZMA przekracza dozwolony rozmiar");
        // Raises a smaller declared dictionary to the 4096 bytes liblzma names as its minimum: a
        // declared 0 becomes 4096. The cast loses nothing, as the value is at most 2^30.
        options_.dict_size =
            static_cast<std::uint32_t>(std::max<std::uint64_t>(dict, LZMA_DICT_SIZE_MIN));
        // LZMA_VLI_UNKNOWN closes the list; without it liblzma would read past the array.
        std::array<lzma_filter, 2> filters{
            {{LZMA_FILTER_LZMA1, &options_}, {LZMA_VLI_UNKNOWN, nullptr}}};
        lzma_ret const rc = lzma_raw_decoder(&s_, filters.data());
        if (rc != LZMA_OK) return failure(fmt::format("błąd dekompresji LZMA: {}", lzma_text(rc)));
        return {};
    }

    std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n) override {
        if (!end_marker_) {
            // Without an end marker the stream stops at the size from the directory.
            if (produced_ == size_) return Chunk{0, true};
            // Of 100 bytes with 90 produced, a request for 64 becomes 10. The return above keeps n
            // from becoming 0, a request pump could not fulfil.
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - produced_));
        }
        auto r = pump_lzma(out, n);
        if (!r) return r;
        produced_ += r->bytes;
        // The end is set together with the last bytes. With an end marker the codec's own end
        // counts and size_ is not compared.
        if (!end_marker_ && produced_ == size_) r->end = true;
        return r;
    }

  private:
    std::uint64_t size_;
    bool end_marker_;
    std::uint64_t produced_ = 0;
    lzma_options_lzma options_{};
};

// Does without pump because a return of 0 from the codec closes a frame and not the entry, which
// may hold several frames in a row. The end is known when the input is used up after a finished
// frame, so it comes as a separate {0, true} after the last bytes.
class Zstd final : public Decoder {
  public:
    explicit Zstd(std::unique_ptr<Input> in) : in_(std::move(in)), ds_(ZSTD_createDStream()) {}
    ~Zstd() override { ZSTD_freeDStream(ds_); }
    // The constructor cannot report a failed allocation, so a null ds_ is caught here, before the
    // first read.
    bool init() { return ds_ != nullptr && !ZSTD_isError(ZSTD_initDStream(ds_)); }

    std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n) override {
        for (;;) {
            auto const more = in_->fill();
            if (!more) return std::unexpected(more.error());
            // A finished frame followed by no more input is the end; more input is another frame.
            if (!*more && frame_done_) return Chunk{0, true};
            ZSTD_inBuffer in{in_->data(), in_->available(), 0};
            ZSTD_outBuffer o{out, n, 0};
            std::size_t const rc = ZSTD_decompressStream(ds_, &o, &in);
            in_->consume(in.pos);
            if (ZSTD_isError(rc)) {
                return failure(
                    fmt::format("błąd dekompresji Zstandard: {}", ZSTD_getErrorName(rc)));
            }
            // 0 means that the frame is decoded and its output handed out in full. With another
            // value and the input used up, the next turn calls with empty input and drains what
            // the codec still holds.
            frame_done_ = rc == 0;
            if (o.pos > 0) return Chunk{o.pos, false};
            if (!*more) return failure(kTruncated);
        }
    }

  private:
    std::unique_ptr<Input> in_;
    ZSTD_DStream* ds_;
    bool frame_done_ = false;
};

}  // namespace

// Must name the same numbers as the switch in make_decoder; one accepted here but unknown there
// would fail when its decoder is made.
bool is_supported_method(std::uint16_t method) {
    switch (method) {
        case 0:
        case 8:
        case 9:
        case 12:
        case 14:
        case 93:
        case 95:
            return true;
        default:
            return false;
    }
}

// Owns the input from the call on: when init() fails or the method is unknown, the input is
// destroyed and the caller gets the text alone.
std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(DecoderSpec const& spec,
                                                                  std::unique_ptr<Input> input) {
    std::string const no_memory = "nie udało się przygotować dekompresji";
    switch (spec.method) {
        case 0:
            return std::make_unique<Stored>(std::move(input));
        case 8: {
            auto d = std::make_unique<Deflate>(std::move(input));
            if (!d->init()) return failure(no_memory);
            return d;
        }
        case 9:
            return std::make_unique<Deflate64>(std::move(input));
        case 12: {
            auto d = std::make_unique<Bzip2>(std::move(input));
            if (!d->init()) return failure(no_memory);
            return d;
        }
        case 14: {
            // Lzma uses the size twice, to bound the dictionary and to find the end of a stream
            // without a marker. Its init() reads the 4 + 5 = 9 header bytes, so making this
            // decoder can already fail on input.
            auto d = std::make_unique<Lzma>(std::move(input), spec.uncompressed_size,
                                            spec.lzma_end_marker);
            if (auto const ok = d->init(); !ok) return std::unexpected(ok.error());
            return d;
        }
        case 93: {
            auto d = std::make_unique<Zstd>(std::move(input));
            if (!d->init()) return failure(no_memory);
            return d;
        }
        case 95: {
            auto d = std::make_unique<Xz>(std::move(input));
            if (auto const ok = d->init(); !ok) return std::unexpected(ok.error());
            return d;
        }
        default:
            return failure(fmt::format("nieobsługiwana metoda kompresji {}", spec.method));
    }
}

}  // namespace nk::platform::zip
