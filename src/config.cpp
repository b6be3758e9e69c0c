/*
 * Picks the API base and computes the retention cutoff; an environment value that is not valid
 * UTF-8 is passed over for the default.
 */
#include "config.hpp"

#include <cstdlib>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace nk::config {

std::string api_base() {
    if (char const* v = std::getenv("NK_API_BASE");
        v != nullptr && v[0] != '\0' && json::is_valid_utf8(v)) {
        return v;
    }
    return kDefaultApiBase;
}

std::string retention_cutoff() {
    return retention_cutoff_at(platform::clock::unix_now());
}

std::string retention_cutoff_at(std::int64_t unix_now) {
    // With unix_now 2419260 the result is the text for second 60.
    return platform::clock::format_utc(unix_now - kRetentionSecs);
}

}  // namespace nk::config
