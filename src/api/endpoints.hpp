#pragma once
// Every endpoint of the service: its name (the path below the base address, before any
// parameters) and its method. The named calls that use them are in api/service; the client's
// own token refresh and the test fake take the names from here too.

#include <array>
#include <string_view>

#include "platform/http.hpp"

namespace nk::api::endpoints {

struct Endpoint {
    std::string_view name;
    platform::http::Method method;
    // Parameters follow the name as further path segments ("orders/list/0/50/0").
    bool parameters = false;
};

using platform::http::Method;

inline constexpr Endpoint kLogin{"auth/login", Method::Post};
inline constexpr Endpoint kRefreshToken{"auth/refresh_token", Method::Post};
inline constexpr Endpoint kVerify{"auth/verify", Method::Post};
inline constexpr Endpoint kOrderStatuses{"order_statuses", Method::Get};
inline constexpr Endpoint kLicenses{"licenses", Method::Get};
inline constexpr Endpoint kOrdersList{"orders/list", Method::Get, true};
inline constexpr Endpoint kOrderStatus{"orders/status", Method::Post};
inline constexpr Endpoint kDownloaded{"orders/downloaded", Method::Post};
inline constexpr Endpoint kZip{"orders/zip", Method::Get, true};
inline constexpr Endpoint kSummary{"orders/summary", Method::Get, true};

inline constexpr std::array kAll{kLogin,      kRefreshToken, kVerify,     kOrderStatuses, kLicenses,
                                 kOrdersList, kOrderStatus,  kDownloaded, kZip,           kSummary};

}  // namespace nk::api::endpoints
