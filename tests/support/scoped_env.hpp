#pragma once
// Environment variables changed for one test and put back afterwards.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace nk::test {

// The variable's value, or nothing when it is not set.
[[nodiscard]] std::optional<std::string> env_value(std::string const& name);

// Sets (or unsets) an environment variable for the life of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> const& value);
    // nullptr unsets.
    ScopedEnv(std::string name, char const* value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Clears the locale variables for one test and puts the old values back afterwards.
class LocaleEnv : public ::testing::Test {
  protected:
    static constexpr char const* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

    static void set(char const* var, char const* value) { ::setenv(var, value, 1); }

  private:
    ScopedEnv cleared_[4] = {
        {kVars[0], nullptr}, {kVars[1], nullptr}, {kVars[2], nullptr}, {kVars[3], nullptr}};
};

}  // namespace nk::test
