#pragma once
// The demo account of nk-fake-service: two shops, a few dozen recent orders, each with real
// ZIP archives of small pictures and a one-page PDF card.

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "platform/runtime.hpp"
#include "support/fake_service.hpp"

namespace nk::tools {

// Fills `service`; returns the number of orders. The archives of the orders named in `drips`
// are spread over the time given, so that their downloads can be watched.
int load_demo_account(nk::test::FakeService& service,
                      std::map<std::string, std::chrono::milliseconds> const& drips = {});

// Adds a new order (created now, "new", with its archives and card) every `every`, the first one
// `every` after the start, until destroyed; `added` hears of each one's id.
class NewOrderTimer {
  public:
    NewOrderTimer(nk::test::FakeService& service, std::chrono::milliseconds every,
                  std::function<void(std::string const&)> added = {});
    ~NewOrderTimer();
    NewOrderTimer(NewOrderTimer const&) = delete;
    NewOrderTimer& operator=(NewOrderTimer const&) = delete;

  private:
    nk::platform::TaskHandle task_;
};

}  // namespace nk::tools
