/*
 * Builds an API client on the fake service with an in-memory secret store and puts a newly issued
 * token pair into it.
 */
#include "support/signed_in_client.hpp"

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"

namespace nk::test {

std::shared_ptr<api::ApiClient> signed_in_client(FakeService& service) {
    auto c = api::ApiClient::create(
        {.base = service.base_url(), .secrets = platform::make_memory_store()});
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto pair = service.issue_tokens();
    EXPECT_TRUE((*c)->tokens().set_pair(pair.jwt, pair.refresh_token));
    return *c;
}

}  // namespace nk::test
