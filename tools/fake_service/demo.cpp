/*
 * Builds the demo data in memory and hands it to a FakeService. Each order is derived from its
 * index alone, apart from its time, status and drip, so ids, customers, shops and photo counts
 * come out the same on every run. The loader makes the first 36 orders and sets them as one list;
 * the timer then carries on the numbering from the length of that list, through the same order
 * builder. Archives and the card are stored under the order's id as a side effect of building it,
 * before the order itself is listed. The service is held by reference and must outlive the timer.
 */
#include "fake_service/demo.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "support/fake_documents.hpp"

namespace nk::tools {

namespace {

using json = nlohmann::ordered_json;

// A small real picture (binary PPM), a gradient tinted by `seed`.
std::string picture(int seed) {
    // The result is a 13-byte header and 48 × 48 × 3 = 6912 bytes of pixels. The mask wraps each
    // channel into one byte: for seed 10 and x = 47 the red value is 235 + 370 = 605, stored as
    // 93.
    constexpr int kSide = 48;
    std::string out = fmt::format("P6\n{} {}\n255\n", kSide, kSide);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            out += static_cast<char>((x * 5 + seed * 37) & 0xFF);
            out += static_cast<char>((y * 5 + seed * 11) & 0xFF);
            out += static_cast<char>((x + y + seed * 53) & 0xFF);
        }
    }
    return out;
}

std::string archive(std::string const& folder, int photos, int seed) {
    std::vector<nk::test::StoredEntry> entries;
    // The trailing slash and empty content make this entry the folder itself.
    entries.push_back({folder + "/", ""});
    for (int i = 1; i <= photos; ++i) {
        entries.push_back({fmt::format("{}/zdjecie_{:02d}.ppm", folder, i), picture(seed + i)});
    }
    entries.push_back({folder + "/zamowienie.txt",
                       fmt::format("Zamówienie demonstracyjne {}\nZdjęć: {}\n", folder, photos)});
    return nk::test::make_stored_zip(entries);
}

// The customers' names, by order.
constexpr char const* kCustomers[] = {"Kowalska",  "Nowak",     "Wiśniewski",
                                      "Wójcik",    "Kamińska",  "Lewandowski",
                                      "Zielińska", "Szymański", "Dąbrowska"};

// The demo's order number `i` as the service lists it; its archives and card go to `service`.
json demo_order(nk::test::FakeService& service, int i, std::int64_t created_at,
                std::string const& status, std::chrono::milliseconds drip) {
    // For i = 3 the id is 50103, the order is split by cart, and each of its two carts has 3 + 3 =
    // 6 photos, so total_photos is 12. The customer is Wójcik and the shop is number 12.
    std::string const id = fmt::format("{}", 50100 + i);
    bool const per_cart = i % 4 == 3;
    int const photos = 3 + i % 5;
    json order;
    order["id"] = 50100 + i;
    order["name"] = fmt::format("{}-{}", kCustomers[i % 9], id);
    order["created_at"] = nk::platform::clock::format_utc(created_at);
    order["deleted_at"] = nullptr;
    order["total_photos"] = per_cart ? photos * 2 : photos;
    order["md5"] = nullptr;
    order["status"] = status;
    order["downloaded_at"] = nullptr;
    order["license_id"] = i % 3 == 0 ? 12 : 7;
    order["license_name"] = i % 3 == 0 ? "Fotolab Rynek" : "Fotolab Centrum";
    order["url"] = nullptr;
    std::int64_t size = 0;
    if (per_cart) {
        // An order split by cart lists its archives in file_names and leaves file_name null; a
        // plain order does the reverse and uses cart 0.
        order["file_name"] = nullptr;
        order["file_names"] = json::array();
        order["carts"] = json::array();
        for (int cart = 1; cart <= 2; ++cart) {
            // Seeds within one order run from i * 10 + 1 to at most i * 10 + 9, so two orders
            // never share one.
            auto zip = archive(fmt::format("{}_koszyk{}", id, cart), photos, i * 10 + cart);
            // The size is read before the archive is moved into the service below.
            size += static_cast<std::int64_t>(zip.size());
            order["file_names"].push_back(fmt::format("zamowienie_{}_{}.zip", id, cart));
            order["carts"].push_back(cart);
            service.set_archive(id, cart, {.content = std::move(zip), .drip = drip});
        }
    } else {
        auto zip = archive(fmt::format("zamowienie_{}", id), photos, i * 10);
        size = static_cast<std::int64_t>(zip.size());
        order["file_name"] = fmt::format("zamowienie_{}.zip", id);
        order["file_names"] = json::array();
        order["carts"] = json::array({0});
        service.set_archive(id, 0, {.content = std::move(zip), .drip = drip});
    }
    order["size"] = size;
    order["urls"] = json::array();
    // The card repeats the name and total_photos set above, so it has to be made after them.
    service.set_card(id, nk::test::make_pdf({
                             fmt::format("Karta zamówienia {}", id),
                             fmt::format("Klient: {}", order["name"].get<std::string>()),
                             fmt::format("Zdjęć: {}", order["total_photos"].get<int>()),
                             "Format: 10×15, papier błyszczący",
                         }));
    return order;
}

}  // namespace

int load_demo_account(nk::test::FakeService& service,
                      std::map<std::string, std::chrono::milliseconds> const& drips) {
    service.set_licenses(json::array(
        {{{"id", 7}, {"name", "Fotolab Centrum"}}, {{"id", 12}, {"name", "Fotolab Rynek"}}}));
    static constexpr char const* kStatuses[] = {"new", "new", "in_progress", "done"};
    // Status names as long as some labs' services give them, on the first page of the list too.
    service.set_order_statuses(
        json::array({{{"key", "new"}, {"value", "Nowe"}},
                     {{"key", "waiting_for_payment"}, {"value", "Oczekuje na płatność"}},
                     {{"key", "in_progress"}, {"value", "W realizacji"}},
                     {{"key", "ready_for_pickup"}, {"value", "Gotowe do odbioru w punkcie"}},
                     {{"key", "done"}, {"value", "Zrealizowane"}}}));
    constexpr int kOrders = 36;
    // Read once, so that the orders lie exactly 13 hours apart: the first is 36 × 13 = 468 hours
    // old (19.5 days), the last 13 hours.
    auto const now = nk::platform::clock::unix_now();
    std::vector<json> orders;
    for (int i = 0; i < kOrders; ++i) {
        std::string const id = fmt::format("{}", 50100 + i);
        // An id in drips that belongs to none of these orders has no effect.
        auto const drip = drips.contains(id) ? drips.at(id) : std::chrono::milliseconds{0};
        // The remainders by 9 win over the four-step cycle: i = 5 waits for payment although 5 % 4
        // would give "new", while i = 3 falls through to "done".
        std::string const status = i % 9 == 5   ? "waiting_for_payment"
                                   : i % 9 == 1 ? "ready_for_pickup"
                                                : kStatuses[i % 4];
        // Oldest first, spread over the last 20 days.
        orders.push_back(demo_order(service, i, now - (kOrders - i) * 13 * 3600, status, drip));
    }
    service.set_orders(std::move(orders));
    return kOrders;
}

NewOrderTimer::NewOrderTimer(nk::test::FakeService& service, std::chrono::milliseconds every,
                             std::function<void(std::string const&)> added)
    : task_(nk::platform::spawn([&service, every, added = std::move(added)](std::stop_token stop) {
          // Nothing signals this one, so the wait ends by time or by a stop request. Using it
          // instead of a plain sleep lets the destructor cut a long pause short.
          nk::platform::WakeSignal never;
          while (!never.wait_for(every, stop) && !stop.stop_requested()) {
              // The next number after the orders listed; created now, so a delta pass lists it.
              auto const i = static_cast<int>(service.orders().size());
              service.add_order(demo_order(service, i, nk::platform::clock::unix_now(), "new",
                                           std::chrono::milliseconds{0}));
              // The callback is optional, and calling an empty std::function would throw. It runs
              // on the timer's task, after the order is in the service.
              if (added) added(fmt::format("{}", 50100 + i));
          }
      })) {}

// The join waits for an order still being built, so the task no longer uses the service or the
// callback once the timer is gone.
NewOrderTimer::~NewOrderTimer() {
    task_.abort();
    task_.join();
}

}  // namespace nk::tools
