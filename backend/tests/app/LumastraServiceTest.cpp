/*
 * Runs LumastraService::readPortValue over a table of texts and checks both of its results: the
 * port, or nullopt, and the warning that goes with a refusal. A last call outside the table covers
 * a text with a line break in it.
 */
#include "app/LumastraService.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumastra {
namespace {

TEST(LumastraService, APortValueIsAWholeNumberFrom1To65535OrIgnoredWithAWarning) {
    struct Case {
        std::string value;
        std::optional<uint16_t> port;
    };
    // Cut to 16 bits, 75536 would turn into the valid port 10000, and the 20-digit value would
    // wrap around 64 bits to 1.
    const Case cases[] = {
        {"9000", 9000},
        {"1", 1},
        {"65535", 65535},
        {"09000", 9000},
        // Never half-read, never cut to 16 bits.
        {"19802x", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"75536", std::nullopt},
        {"-1", std::nullopt},
        {"+9000", std::nullopt},
        {" 9000", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551617", std::nullopt},  // 20 digits, beyond 64 bits
        {"000009000", 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE('"' + c.value + '"');
        // Declared anew for each case, so a warning from a refused value cannot show up under the
        // next accepted one.
        std::string warning;
        EXPECT_EQ(LumastraService::readPortValue(c.value, warning), c.port);
        if (c.port)
            EXPECT_EQ(warning, "");
        else
            EXPECT_EQ(warning,
                      "Ignoring HTTP port \"" + c.value + "\": a port is a whole number from 1 to 65535");
    }
    // The value is named as outside text: one line whatever it holds.
    std::string warning;
    EXPECT_FALSE(LumastraService::readPortValue("80\n[Fatal] forged", warning));
    EXPECT_EQ(warning,
              "Ignoring HTTP port \"80\\x0A[Fatal] forged\": a port is a whole number from 1 to 65535");
}

}  // namespace
}  // namespace lumastra
