#pragma once
// The demo account of nk-fake-service: two shops, a few dozen recent orders, each with real
// ZIP archives of small pictures and a one-page PDF card.

#include "support/fake_service.hpp"

namespace nk::tools {

// Fills `service`; returns the number of orders.
int load_demo_account(nk::test::FakeService& service);

}  // namespace nk::tools
