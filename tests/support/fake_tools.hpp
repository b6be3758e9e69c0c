#pragma once
// Fake command-line tools for tests: small shell scripts written into a temporary folder that
// is put first on PATH while the FakeTools object lives. Each call of a fake records its
// arguments and its environment; its answer (standard output, standard error, exit code) is
// chosen per first argument, or given as a piece of shell.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace nk::test {

struct FakeReply {
    std::string out;
    std::string err;
    int exit_code = 0;
};

struct FakeCall {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

class FakeTools {
  public:
    // `only_fakes`: PATH holds the fake folder alone, so real tools of the same name are not
    // found (the fake scripts themselves still find the system's utilities).
    explicit FakeTools(bool only_fakes = false);
    ~FakeTools();
    FakeTools(FakeTools const&) = delete;
    FakeTools& operator=(FakeTools const&) = delete;

    // The answer of `program` to every call whose first argument is `first_arg`.
    void reply(std::string const& program, std::string const& first_arg, FakeReply r);
    // The answer of `program` to every other call.
    void reply(std::string const& program, FakeReply r);
    // Replaces the whole answer of `program` with a piece of shell (run after the recording).
    void script(std::string const& program, std::string const& shell);

    // Every call of `program` so far, oldest first.
    [[nodiscard]] std::vector<FakeCall> calls(std::string const& program) const;
    [[nodiscard]] std::filesystem::path const& bin_dir() const { return bin_; }

  private:
    struct Rule {
        std::optional<std::string> first_arg;
        std::size_t reply_id;
        int exit_code;
    };
    void write_program(std::string const& program, std::string const& body);
    void rewrite_from_rules(std::string const& program);

    TempDir dir_;
    std::filesystem::path bin_;
    std::map<std::string, std::vector<Rule>> rules_;
    std::size_t next_reply_ = 0;
    ScopedEnv path_;
};

}  // namespace nk::test
