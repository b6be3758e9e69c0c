// The error and log headers are included almost everywhere: they bring in only declarations,
// so that a change in the JSON or logging library does not rebuild the whole tree.
#include "platform/error.hpp"
#include "platform/log.hpp"

#ifdef SPDLOG_API
#error "platform/log.hpp brings in the logging library's headers"
#endif

#include <gtest/gtest.h>

namespace nk {
namespace {

template <class T>
concept Complete = requires {
    sizeof(T);
};

static_assert(!Complete<nlohmann::ordered_json>,
              "platform/error.hpp brings in the whole JSON library; json_fwd.hpp is enough");

TEST(HeaderDeps, ErrorsAndLogsNeedOnlyTheirOwnHeaders) {
    auto const error = AppError::io("x");
    EXPECT_EQ(error.message(), "Błąd pliku: x");
    platform::log::get("nk_downloader_lib::header_deps")->info("{}", error.message());
}

}  // namespace
}  // namespace nk
