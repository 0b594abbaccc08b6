/*
 * Parses a text and hands back its top-level object; a top value of another kind becomes an
 * exception worded by kindOf.
 */
#include "core/JsonParse.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>

#include <string>

namespace lumastra {

namespace {

std::string kindOf(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) return "null";
    if (value.type() == typeid(Poco::JSON::Array::Ptr)) return "an array";
    if (value.isString()) return "a text";
    // Asked before isNumeric, because the library counts a bool as numeric too.
    if (value.isBoolean()) return "true or false";
    if (value.isNumeric()) return "a number";
    return "no object";
}

}  // namespace

Poco::JSON::Object::Ptr parseJsonObject(std::string_view text) {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var top = parser.parse(std::string(text));
    if (top.type() == typeid(Poco::JSON::Object::Ptr)) {
        // A null pointer falls through to the throw, so no caller receives one.
        if (auto object = top.extract<Poco::JSON::Object::Ptr>()) return object;
    }
    throw Poco::JSON::JSONException("the JSON text is " + kindOf(top) + ", not an object");
}

}  // namespace lumastra
