#pragma once
// The demo account of nk-fake-service: two shops, a few dozen recent orders, each with real
// ZIP archives of small pictures and a one-page PDF card.

#include <chrono>
#include <map>
#include <string>

#include "support/fake_service.hpp"

namespace nk::tools {

// Fills `service`; returns the number of orders. The archives of the orders named in `drips`
// are spread over the time given, so that their downloads can be watched.
int load_demo_account(nk::test::FakeService& service,
                      std::map<std::string, std::chrono::milliseconds> const& drips = {});

}  // namespace nk::tools
