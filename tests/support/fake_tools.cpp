/*
 * Generates /bin/sh scripts that stand in for command-line programs and reads back what they
 * recorded. Both reply overloads save the output in numbered files and rebuild the script from the
 * program's rules, while script drops those rules and installs the given shell. Either way
 * write_program puts the recording steps in front of the answer. A running fake leaves numbered
 * .args and .env files, which calls parses, so the object and the scripts share nothing but the
 * temporary folder.
 */
#include "support/fake_tools.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "support/scoped_env.hpp"

namespace nk::test {
namespace {

// Single quotes keep everything literal except the quote itself, which is written by closing,
// escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(std::string const& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// NUL ends a part rather than separating two, so "a\0\0" gives "a" and "": empty arguments survive
// and no extra part follows the last NUL. A tail without a NUL is kept.
std::vector<std::string> split_nul(std::string const& data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < data.size()) {
        auto const end = data.find('\0', start);
        if (end == std::string::npos) {
            parts.push_back(data.substr(start));
            break;
        }
        parts.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string path_with(std::filesystem::path const& bin, bool only_fakes) {
    auto const old = env_value("PATH");
    // With no old value nothing is appended, since a trailing colon would add the current
    // directory to the search.
    if (only_fakes || !old || old->empty()) return bin.string();
    return bin.string() + ":" + *old;
}

}  // namespace

// Members are initialised in declaration order: bin_ needs dir_, and path_ needs bin_. As the last
// member, path_ is also destroyed first, before the folder it points into.
FakeTools::FakeTools(bool only_fakes)
    : bin_(dir_ / "bin"), path_("PATH", path_with(bin_, only_fakes)) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(dir_ / "calls");
    std::filesystem::create_directories(dir_ / "replies");
}

FakeTools::~FakeTools() = default;

void FakeTools::write_program(std::string const& program, std::string const& body) {
    auto const calls = shell_quote((dir_ / "calls").string() + "/" + program);
    std::string text = "#!/bin/sh\n";
    text += fmt::format("c={}\n", calls);
    // Sequential calls only: the first free number names this call's records.
    text += "n=0\nwhile [ -e \"$c.$n.args\" ]; do n=$((n+1)); done\n";
    // Without arguments printf would still write one NUL, which would read back as a single empty
    // argument; hence the empty file.
    text +=
        "if [ $# -gt 0 ]; then printf '%s\\0' \"$@\" > \"$c.$n.args\"; "
        "else : > \"$c.$n.args\"; fi\n";
    // Runs before PATH is replaced, so the record shows the caller's PATH. The absolute name is
    // needed because that PATH may hold fakes alone.
    text += "/usr/bin/env -0 > \"$c.$n.env\"\n";
    text += "PATH=/usr/local/bin:/usr/bin:/bin\nexport PATH\n";
    text += body;
    auto const file = bin_ / program;
    // The script is finished and made executable under another name in the same folder, then
    // renamed, so a caller finds either the old script or the new one, never half of one.
    auto const tmp = bin_ / ("." + program + ".tmp");
    write_file(tmp, text);
    std::filesystem::permissions(
        tmp, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                 std::filesystem::perms::others_exec);
    std::filesystem::rename(tmp, file);
}

void FakeTools::rewrite_from_rules(std::string const& program) {
    auto reply_lines = [&](Rule const& rule) {
        auto const base = shell_quote((dir_ / "replies" / std::to_string(rule.reply_id)).string());
        return fmt::format("cat {0}.out; cat {0}.err >&2; exit {1}", base, rule.exit_code);
    };
    // A missing first argument counts as empty here, so a rule for "" also answers a call without
    // arguments.
    std::string body = "case \"${1-}\" in\n";
    std::optional<Rule> fallback;
    for (auto const& rule : rules_[program]) {
        if (!rule.first_arg) {
            fallback = rule;
            continue;
        }
        body += fmt::format("  {}) {};;\n", shell_quote(*rule.first_arg), reply_lines(rule));
    }
    body += "esac\n";
    // Each branch above ends in exit, so what follows esac runs only when no first argument
    // matched.
    if (fallback) {
        body += reply_lines(*fallback) + "\n";
    } else {
        body += fmt::format("echo \"fake {}: no reply for $*\" >&2; exit 99\n", program);
    }
    write_program(program, body);
}

void FakeTools::reply(std::string const& program, std::string const& first_arg, FakeReply r) {
    // Numbers are shared by all programs and not reused, so a script still running from before a
    // change keeps its own reply files.
    auto const id = next_reply_++;
    auto const base = dir_ / "replies" / std::to_string(id);
    write_file(base.string() + ".out", r.out);
    write_file(base.string() + ".err", r.err);
    auto& rules = rules_[program];
    // The shell takes the first matching branch, so an older rule left in place would hide the new
    // one.
    std::erase_if(rules, [&](Rule const& x) { return x.first_arg == first_arg; });
    rules.push_back(Rule{first_arg, id, r.exit_code});
    rewrite_from_rules(program);
}

void FakeTools::reply(std::string const& program, FakeReply r) {
    auto const id = next_reply_++;
    auto const base = dir_ / "replies" / std::to_string(id);
    write_file(base.string() + ".out", r.out);
    write_file(base.string() + ".err", r.err);
    auto& rules = rules_[program];
    std::erase_if(rules, [](Rule const& x) { return !x.first_arg; });
    rules.push_back(Rule{std::nullopt, id, r.exit_code});
    rewrite_from_rules(program);
}

void FakeTools::script(std::string const& program, std::string const& shell) {
    // A later reply then starts from an empty rule list and replaces this script as a whole.
    rules_.erase(program);
    write_program(program, shell + "\n");
}

std::vector<FakeCall> FakeTools::calls(std::string const& program) const {
    std::vector<FakeCall> out;
    // Numbers run from 0 without gaps, as the script picks the first free one, so the first
    // missing .args file ends the list.
    for (std::size_t n = 0;; ++n) {
        auto const base = (dir_ / "calls").string() + "/" + program + "." + std::to_string(n);
        if (!std::filesystem::exists(base + ".args")) break;
        FakeCall call;
        call.args = split_nul(read_file(base + ".args"));
        for (auto const& entry : split_nul(read_file(base + ".env"))) {
            // Only the first equals sign splits: A=b=c gives the name A and the value b=c.
            auto const eq = entry.find('=');
            if (eq == std::string::npos) continue;
            call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        out.push_back(std::move(call));
    }
    return out;
}

}  // namespace nk::test
