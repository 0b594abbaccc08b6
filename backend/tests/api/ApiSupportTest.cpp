// The pieces every API handler shares: body keys with defaults and the caught-exception warnings.

#include "api/ApiSupport.h"

#include "fakes/LogCapture.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace lumastra {
namespace {

// Both readers get the same key in each row, so a row pins the text and the number made from one
// JSON value. The fallbacks "dflt" and -1 equal no converted value in the table, so a fallback
// cannot pass for a conversion.
TEST(BodyKeys, ConvertLikeTheJsonLibraryOrFallBack) {
    const auto body =
        Poco::JSON::Parser()
            .parse(R"({"text":"abc","number":7,"digits":"3","letters":"x","null":null,"big":1e12,
                                     "neg":-2,"yes":true,"list":[1]})")
            .extract<Poco::JSON::Object::Ptr>();
    struct Case {
        const char* key;
        std::string text;
        int32_t number;
    };
    // 1e12 has a text form but exceeds the int32_t maximum of 2147483647, so bodyText gives
    // 1000000000000 while bodyInt falls back. A null value falls back in both, just like an absent
    // key.
    const Case cases[] = {
        {"text", "abc", -1},          {"number", "7", 7},   {"digits", "3", 3},
        {"letters", "x", -1},         {"null", "dflt", -1}, {"absent", "dflt", -1},
        {"big", "1000000000000", -1}, {"neg", "-2", -2},    {"yes", "true", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(bodyText(body, c.key, "dflt"), c.text);
        EXPECT_EQ(bodyInt(body, c.key, -1), c.number);
    }
    EXPECT_EQ(bodyInt(nullptr, "number", 5), 5);
    EXPECT_EQ(bodyText(nullptr, "text", "d"), "d");
}

TEST(RunCaught, LogsWhatItCatchesAndLetsTheRestPass) {
    test::LogCapture log("AppRequestHandlerFactory");
    std::string error;
    EXPECT_TRUE(runCaught("op", false, &error, [] { return true; }));
    EXPECT_FALSE(runCaught("op", false, &error, [] { return false; }));
    // A false result is an ordinary answer and no failure, so the error text stays untouched.
    EXPECT_EQ(error, "");

    EXPECT_FALSE(
        runCaught("takePreview", false, &error, []() -> bool { throw Poco::IOException("gone\n"); }));
    EXPECT_EQ(error, "I/O error: gone\n");
    // With true as second argument a std::exception is caught as well; with false, as in the next
    // call, it reaches the caller. The error pointer may be null.
    EXPECT_FALSE(runCaught("setRecording", true, nullptr, []() -> bool { throw std::runtime_error("bad"); }));
    EXPECT_THROW(runCaught("manualTake", false, &error, []() -> bool { throw std::runtime_error("passes"); }),
                 std::runtime_error);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"takePreview Poco exception: I/O error: gone\\x0A",
                                        "setRecording exception: bad"}));
}

}  // namespace
}  // namespace lumastra
