#pragma once
// An API client of the fake service, signed in with a fresh token pair and keeping its
// secrets in memory.

#include <memory>

#include "api/client.hpp"
#include "support/fake_service.hpp"

namespace nk::test {

// A failure to create or sign in fails the test; the client is then empty.
[[nodiscard]] std::shared_ptr<api::ApiClient> signed_in_client(FakeService& service);

}  // namespace nk::test
