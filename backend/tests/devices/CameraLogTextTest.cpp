// A camera's host comes from the settings, and the network library repeats it in its error texts:
// every warning a camera client writes about a failed send or probe must stay one line.

#include "devices/ObsbotOscClient.h"
#include "devices/ViscaPtzClient.h"

#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lumastra {
namespace {

const std::string kHost = "camera\nforged line";
const std::string kEscapedHost = "camera\\x0Aforged line";

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(CameraLogText, AHostWithALineBreakGivesOneEscapedWarning) {
    struct Case {
        const char* name;
        const char* logger;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"VISCA recall", "ViscaPtzClient",
         [] { return ViscaPtzClient("cam", "Desk", kHost, 52381).recallPreset(1); }},
        {"VISCA check", "ViscaPtzClient", [] { return ViscaPtzClient("cam", "Desk", kHost, 52381).check(); }},
        {"OBSBOT over UDP", "ObsbotOscClient",
         [] { return ObsbotOscClient("cam", "Desk", kHost, 57110, 0, "tiny", "udp").recallPreset(1); }},
        {"OBSBOT over TCP", "ObsbotOscClient",
         [] { return ObsbotOscClient("cam", "Desk", kHost, 57110, 0, "tiny", "tcp").recallPreset(1); }},
        {"OBSBOT probe", "ObsbotOscClient",
         [] { return ObsbotOscClient("cam", "Desk", kHost, 57110, 0, "tiny", "udp").probe(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(c.logger);
        bool sent = true;
        // The host is no address, so it goes to the system's resolver: only where nothing can leave.
        ASSERT_TRUE(test::runInPrivateNetwork([&] { sent = c.call(); }))
            << "needs root for a network namespace";
        EXPECT_FALSE(sent);
        const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1u) << log.dump();
        EXPECT_EQ(warnings[0].find('\n'), std::string::npos) << warnings[0];
        // Once where the client names the host, once inside the library's error text.
        EXPECT_EQ(occurrences(warnings[0], kEscapedHost), 2) << warnings[0];
    }
}

}  // namespace
}  // namespace lumastra
