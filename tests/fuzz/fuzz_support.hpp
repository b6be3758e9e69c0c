#pragma once
// What the fuzz targets share: a failed property aborts with its reason (libFuzzer keeps the
// input), and seeds are written by the target itself when NK_FUZZ_SEEDS names a folder.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "support/fake_jwt.hpp"

namespace nk::fuzz {

[[noreturn]] inline void violated(char const* what, std::string_view input) {
    std::fprintf(stderr, "property violated: %s\n  input: %.*s\n", what,
                 static_cast<int>(std::min<std::size_t>(input.size(), 400)), input.data());
    std::abort();
}

#define NK_FUZZ_CHECK(cond, what, input)                \
    do {                                                \
        if (!(cond)) ::nk::fuzz::violated(what, input); \
    } while (0)

// Writes one seed file into the folder named by NK_FUZZ_SEEDS.
inline void write_seed(std::string const& name, std::string_view bytes) {
    char const* dir = std::getenv("NK_FUZZ_SEEDS");
    if (dir == nullptr) return;
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Called from LLVMFuzzerInitialize: when NK_FUZZ_SEEDS is set, writes the seeds and exits.
template <class F>
void seeds_then_exit(F&& write_all) {
    if (std::getenv("NK_FUZZ_SEEDS") == nullptr) return;
    write_all();
    std::exit(0);
}

// Defines LLVMFuzzerInitialize: with NK_FUZZ_SEEDS set, `write_all` writes the seeds and the
// process ends.
#define NK_FUZZ_SEEDS_BY(write_all)                                        \
    extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { \
        ::nk::fuzz::seeds_then_exit(write_all);                            \
        return 0;                                                          \
    }

// The standard Base64 alphabet with padding, from the URL-safe writer of the tests.
inline std::string base64_standard(std::string_view bytes) {
    std::string text = nk::test::base64url(bytes);
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text += '=';
    return text;
}

// The keychain in memory.
class MemorySecrets : public nk::platform::SecretStore {
  public:
    explicit MemorySecrets(std::optional<std::string> secret = std::nullopt)
        : secret_(std::move(secret)) {}
    nk::Result<std::optional<std::string>> load() override { return secret_; }
    nk::Status save(std::string const& secret) override {
        secret_ = secret;
        return {};
    }
    nk::Status clear() override {
        secret_.reset();
        return {};
    }

  private:
    std::optional<std::string> secret_;
};

}  // namespace nk::fuzz
