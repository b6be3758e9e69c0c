#pragma once
// Sign-in and session restore against the service.

#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/types.hpp"
#include "platform/error.hpp"

namespace nk::auth {

// Signs in, stores the pair, verifies. `pair_stored` tells whether the pair was stored before
// a failure.
[[nodiscard]] Result<api::types::SessionInfo> login(api::ApiClient& api, std::string const& login,
                                                    std::string const& password,
                                                    bool* pair_stored = nullptr);
// Verifies the saved session; nothing when none is usable.
[[nodiscard]] Result<std::optional<api::types::SessionInfo>> restore(api::ApiClient& api);

}  // namespace nk::auth
