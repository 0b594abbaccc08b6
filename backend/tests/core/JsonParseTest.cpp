/*
 * Checks that parseJsonObject returns a top-level object's values and refuses other or incomplete
 * input with a Poco exception whose text stays readable.
 */
#include "core/JsonParse.h"

#include <Poco/JSON/JSONException.h>

#include <gtest/gtest.h>

namespace lumastra {
namespace {

TEST(JsonParse, OtherTopValuesAreNamedInWords) {
    EXPECT_EQ(parseJsonObject(R"({"a": 1})")->getValue<int>("a"), 1);
    struct Case {
        const char* text;
        std::string message;  // the exception's display text
    };
    const Case cases[] = {
        {"[1, 2]", "JSON Exception: the JSON text is an array, not an object"},
        {"\"text\"", ""},  // the parser's own refusal, whatever its words
        {"5", ""},
        {"null", ""},
        {"{", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseJsonObject(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const Poco::Exception& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.displayText(), c.message);
            }
            // This also runs for cases with an empty message: "N4Poco" begins the mangled name of
            // a type in namespace Poco, which must not reach the text.
            EXPECT_EQ(e.displayText().find("N4Poco"), std::string::npos) << e.displayText();
        }
    }
}

}  // namespace
}  // namespace lumastra
