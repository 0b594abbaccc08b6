#include "app/LumastraService.h"

#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumastra {
namespace {

TEST(LumastraService, PortValuesAreReadLikeStringToIntAndNeverCutTo16Bits) {
    struct Case {
        std::string value;
        std::optional<uint16_t> port;
        bool message;
    };
    const Case cases[] = {
        {"9000", 9000, false},        {"  9000", 9000, false},       {"+9000", 9000, false},
        {"9000abc", 9000, false},     {"65535", 65535, false},       {"0", 0, false},
        {"abc", std::nullopt, false}, {"", std::nullopt, false},     {"2147483648", std::nullopt, false},
        {"-1", std::nullopt, true},   {"65536", std::nullopt, true}, {"75536", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE('"' + c.value + '"');
        test::LogCapture logs("PortTest");
        EXPECT_EQ(LumastraService::readPortValue(c.value, Poco::Logger::get("PortTest")), c.port);
        EXPECT_EQ(logs.countStartingWith("Ignoring HTTP port "), c.message ? 1 : 0);
    }
}

}  // namespace
}  // namespace lumastra
