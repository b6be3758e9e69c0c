/*
 * Builds a page of orders from the text of a reply with a state machine driven by parser events.
 * `in_` tells which container is open and `field_` which member's value comes next; the handlers
 * check both before they store a value, pass over it or return false. An order is gathered in
 * `order_` and moved into the page when its object closes. A single false gives up the whole page,
 * and the response itself stays untouched, so the caller can still decode the same body in the
 * general way.
 */
#include "api/orders_reply.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json_events.hpp"

namespace nk::api {
namespace {

using types::ApiOrder;

// Deeper values are left to the general way (which has its own, higher limit).
constexpr int kMaxDepth = 64;

// The members read; each bit once per object, so that a repeated one is seen.
enum class Field : std::uint32_t {
    Other = 0,
    Status = 1u << 0,
    Data = 1u << 1,
    Orders = 1u << 2,
    Id = 1u << 3,
    Name = 1u << 4,
    CreatedAt = 1u << 5,
    DeletedAt = 1u << 6,
    Size = 1u << 7,
    TotalPhotos = 1u << 8,
    Md5 = 1u << 9,
    OrderStatus = 1u << 10,
    DownloadedAt = 1u << 11,
    LicenseId = 1u << 12,
    LicenseName = 1u << 13,
    FileName = 1u << 14,
    Url = 1u << 15,
    FileNames = 1u << 16,
    Urls = 1u << 17,
    Carts = 1u << 18,
};

// Compared with the order's `seen_` bits when its object closes. The mask is 8 + 16 + 32 + 1024 =
// 1080; an order with only id, name and created_at has 56, so it is refused.
constexpr std::uint32_t kRequired =
    static_cast<std::uint32_t>(Field::Id) | static_cast<std::uint32_t>(Field::Name) |
    static_cast<std::uint32_t>(Field::CreatedAt) | static_cast<std::uint32_t>(Field::OrderStatus);

// Matches the key exactly. An order's "status" gives OrderStatus, a text, while the envelope's
// "status" gives Status, a boolean; `key` calls this only inside an order, so the two never mix.
Field order_field(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> kFields[] = {
        {"id", Field::Id},
        {"name", Field::Name},
        {"created_at", Field::CreatedAt},
        {"deleted_at", Field::DeletedAt},
        {"size", Field::Size},
        {"total_photos", Field::TotalPhotos},
        {"md5", Field::Md5},
        {"status", Field::OrderStatus},
        {"downloaded_at", Field::DownloadedAt},
        {"license_id", Field::LicenseId},
        {"license_name", Field::LicenseName},
        {"file_name", Field::FileName},
        {"url", Field::Url},
        {"file_names", Field::FileNames},
        {"urls", Field::Urls},
        {"carts", Field::Carts},
    };
    for (auto const& [name, field] : kFields) {
        if (key == name) return field;
    }
    return Field::Other;
}

// The names of an object's ignored members. A few are searched one by one; from kHashFrom on
// they are kept in a hash, so that an object of many members is read in linear time.
class Names {
  public:
    // False when `name` was added before.
    bool add(std::string&& name) {
        // An empty `many_` means the names are still in `few_`; only one of the two holds names at
        // a time.
        if (many_.empty()) {
            for (auto const& other : few_) {
                if (other == name) return false;
            }
            if (few_.size() < kHashFrom) {
                few_.push_back(std::move(name));
                return true;
            }
            // Reached by the 17th different name: the 16 kept so far move to the hash, and the new
            // one is added below.
            many_.reserve(few_.size() * 2);
            for (auto& other : few_) many_.insert(std::move(other));
            few_.clear();
        }
        return many_.insert(std::move(name)).second;
    }
    void clear() {
        few_.clear();
        // Emptying the hash also puts the object back to the one by one search, which `add`
        // chooses by `many_.empty()`.
        if (!many_.empty()) many_ = {};
    }

  private:
    static constexpr std::size_t kHashFrom = 16;
    std::vector<std::string> few_;
    std::unordered_set<std::string> many_;
};

// The events of the reply's text, taken into the page. Any event the general way would not
// end in the same page with refuses the text (false).
class PageEvents {
  public:
    bool null() {
        if (skipping()) return true;
        // `field_` can still be Other from the last member of an order when the next element of
        // `orders` is read, so `in_` is checked too: a null among the orders is refused.
        if (field_ == Field::Other) return in_ == In::Root || in_ == In::Data || in_ == In::Order;
        if (in_ != In::Order) return false;
        // An optional member given as null is absent; a required one, a number or a list is not.
        switch (field_) {
            case Field::DeletedAt:
            case Field::TotalPhotos:
            case Field::Md5:
            case Field::DownloadedAt:
            case Field::LicenseId:
            case Field::LicenseName:
            case Field::FileName:
            case Field::Url:
                return true;
            default:
                return false;
        }
    }
    bool boolean(bool value) {
        if (skipping()) return true;
        if (in_ == In::Root && field_ == Field::Status) {
            status_true_ = value;
            // `status` may come before or after `data`. When it comes last and is false, the
            // orders already gathered are dropped with the refusal.
            return value;  // false: no page, which the general way tells
        }
        return other_scalar();
    }
    bool number_integer(std::int64_t value) {
        if (skipping()) return true;
        return integer(value);
    }
    bool number_unsigned(std::uint64_t value) {
        if (skipping()) return true;
        // A value above 9223372036854775807 would not survive the cast to a signed number, so it
        // is accepted only where the value is ignored.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return other_scalar();
        }
        return integer(static_cast<std::int64_t>(value));
    }
    // A number written as 12.0 is no integer here: as a `size` or an `id` it refuses the page.
    bool number_float(double /*value*/, std::string const& /*text*/) {
        if (skipping()) return true;
        return other_scalar();
    }
    bool string(std::string& value) {
        if (skipping()) return true;
        if (in_ == In::Names) {
            // Moves the text out of the parser's string, which saves a copy for each name.
            order_.file_names.push_back(std::move(value));
            return true;
        }
        if (in_ == In::Urls) {
            order_.urls.push_back(std::move(value));
            return true;
        }
        if (in_ != In::Order) return other_scalar();
        switch (field_) {
            case Field::Id:
                order_.id = std::move(value);
                return true;
            case Field::Name:
                order_.name = std::move(value);
                return true;
            case Field::CreatedAt:
                order_.created_at = std::move(value);
                return true;
            case Field::DeletedAt:
                order_.deleted_at = std::move(value);
                return true;
            case Field::Md5:
                order_.md5 = std::move(value);
                return true;
            case Field::OrderStatus:
                order_.status = std::move(value);
                return true;
            case Field::DownloadedAt:
                order_.downloaded_at = std::move(value);
                return true;
            case Field::LicenseId:
                order_.license_id = std::move(value);
                return true;
            case Field::LicenseName:
                order_.license_name = std::move(value);
                return true;
            case Field::FileName:
                order_.file_name = std::move(value);
                return true;
            case Field::Url:
                order_.url = std::move(value);
                return true;
            default:
                return other_scalar();
        }
    }

    bool start_object(std::size_t /*elements*/) {
        // Counted before the skip check, so that ignored values are bound by the depth limit too.
        // Both end handlers take one off first, which keeps the count in step.
        if (!deeper()) return false;
        if (skipping()) return skip();
        switch (in_) {
            case In::Start:
                in_ = In::Root;
                return true;
            case In::Root:
            case In::Data:
            case In::Order:
                // The unknown member's value is a container: `in_` stays as it is, and nothing is
                // stored until `skip_` is back to 0.
                if (field_ == Field::Other) return skip();
                if (in_ == In::Root && field_ == Field::Data) {
                    in_ = In::Data;
                    return true;
                }
                return false;
            case In::Orders:
                in_ = In::Order;
                // Orders share `order_` and the kOrder slots, so these start afresh for each one;
                // otherwise the second order's "id" would count as repeated. The slots of the
                // envelope and of `data` need no reset, as each of those objects is opened at most
                // once.
                order_ = ApiOrder{};
                seen_[kOrder] = 0;
                others_[kOrder].clear();
                return true;
            default:
                return false;
        }
    }
    bool key(std::string& name) {
        // Keys inside an ignored value are not recorded, so a repeat there, as in
        // {"x":{"a":1,"a":2}}, does not refuse the page.
        if (skipping()) return true;
        Field field = Field::Other;
        // Any state other than Root and Data gives kOrder, but the branches below return before
        // the slot is used unless an order is open.
        std::size_t const level = in_ == In::Root ? kRoot : in_ == In::Data ? kData : kOrder;
        if (in_ == In::Root) {
            field = name == "status" ? Field::Status : name == "data" ? Field::Data : Field::Other;
        } else if (in_ == In::Data) {
            field = name == "orders" ? Field::Orders : Field::Other;
        } else if (in_ == In::Order) {
            field = order_field(name);
        } else {
            return false;
        }
        // A member given twice is refused by the record readers, and the envelope keeps its
        // last value: both are left to the general way.
        if (field == Field::Other) {
            // An unknown name has no bit of its own, so its text must be kept to notice a repeat.
            if (!others_[level].add(std::move(name))) return false;
        } else {
            auto const bit = static_cast<std::uint32_t>(field);
            if ((seen_[level] & bit) != 0) return false;
            seen_[level] |= bit;
        }
        field_ = field;
        return true;
    }
    bool end_object() {
        --depth_;
        // For an ignored {"a":[1]} `skip_` goes 1, 2, 1, 0. The closing bracket that brings it to
        // 0 still belongs to the ignored value, so it must not change `in_`.
        if (skipping()) {
            --skip_;
            return true;
        }
        switch (in_) {
            case In::Order:
                // Checked only now, since the members may come in any order. The bits say that a
                // key was there; its value was checked when it was read.
                if ((seen_[kOrder] & kRequired) != kRequired) return false;
                page_.orders.push_back(std::move(order_));
                in_ = In::Orders;
                return true;
            case In::Data:
                in_ = In::Root;
                data_done_ = true;
                return true;
            case In::Root:
                in_ = In::End;
                return true;
            default:
                return false;
        }
    }
    bool start_array(std::size_t /*elements*/) {
        if (!deeper()) return false;
        if (skipping()) return skip();
        if ((in_ == In::Root || in_ == In::Data || in_ == In::Order) && field_ == Field::Other) {
            return skip();
        }
        if (in_ == In::Data && field_ == Field::Orders) {
            in_ = In::Orders;
            return true;
        }
        // An array directly inside `orders`, `file_names`, `urls` or `carts` ends here, as does
        // one given for `data` or `status`.
        if (in_ != In::Order) return false;
        switch (field_) {
            case Field::FileNames:
                in_ = In::Names;
                return true;
            case Field::Urls:
                in_ = In::Urls;
                return true;
            case Field::Carts:
                in_ = In::Carts;
                return true;
            default:
                return false;
        }
    }
    bool end_array() {
        --depth_;
        if (skipping()) {
            --skip_;
            return true;
        }
        switch (in_) {
            case In::Orders:
                in_ = In::Data;
                return true;
            case In::Names:
            case In::Urls:
            case In::Carts:
                // `field_` still names the list just closed. That does no harm: inside an object
                // the next event is a key, which sets it anew, or the object's end.
                in_ = In::Order;
                return true;
            default:
                return false;
        }
    }

    // Needed besides a successful parse: an envelope without `status` or without `data` raises no
    // refusal on its way and is caught only here.
    [[nodiscard]] bool complete() const { return in_ == In::End && status_true_ && data_done_; }
    // Moves the page out, so it is to be called once, after `complete` has returned true.
    types::OrdersPage take() { return std::move(page_); }

  private:
    enum class In { Start, Root, Data, Orders, Order, Names, Urls, Carts, End };
    // The three objects whose members are told apart: the envelope, `data` and an order.
    static constexpr std::size_t kRoot = 0;
    // These index both `seen_` and `others_`, whose size of 3 must grow with them.
    static constexpr std::size_t kData = 1;
    static constexpr std::size_t kOrder = 2;

    [[nodiscard]] bool skipping() const { return skip_ > 0; }
    // A container opens inside an ignored member's value, or is that value.
    bool skip() {
        ++skip_;
        return true;
    }
    bool deeper() { return ++depth_ <= kMaxDepth; }

    // A scalar where no scalar is read: fine as the value of an ignored member.
    [[nodiscard]] bool other_scalar() const {
        // A known field gives false here, which is how a value of the wrong kind, such as a text
        // for `size`, refuses the page.
        return (in_ == In::Root || in_ == In::Data || in_ == In::Order) && field_ == Field::Other;
    }

    // The handlers of signed and unsigned numbers both end here, so the sign a number was parsed
    // with makes no difference.
    bool integer(std::int64_t value) {
        if (in_ == In::Carts) {
            order_.carts.push_back(value);
            return true;
        }
        if (in_ != In::Order) return other_scalar();
        switch (field_) {
            case Field::Id:
                // An id may come as a number or as a text: 42 and "42" both give "42". The same
                // holds for `license_id`.
                order_.id = std::to_string(value);
                return true;
            case Field::LicenseId:
                order_.license_id = std::to_string(value);
                return true;
            case Field::Size:
                order_.size = value;
                return true;
            case Field::TotalPhotos:
                order_.total_photos = value;
                return true;
            default:
                return other_scalar();
        }
    }

    In in_ = In::Start;
    Field field_ = Field::Other;  // the member whose value comes next
    int depth_ = 0;
    int skip_ = 0;                         // open containers of an ignored member's value
    std::array<std::uint32_t, 3> seen_{};  // members read, by object
    std::array<Names, 3> others_;          // ignored members, by object
    bool status_true_ = false;
    bool data_done_ = false;
    ApiOrder order_;
    types::OrdersPage page_;
};

}  // namespace

std::optional<types::OrdersPage> read_orders_reply(platform::http::Response const& response) {
    // Neither can give a page, so the text is not parsed at all.
    if (response.status == 509 || response.body_cut) return std::nullopt;
    PageEvents events;
    // Refused text and text that ends without a full envelope look the same to the caller; a
    // partly filled page goes away with `events`.
    if (!json::read_events(response.body, events) || !events.complete()) return std::nullopt;
    return events.take();
}

}  // namespace nk::api
