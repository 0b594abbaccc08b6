#pragma once

// Outside JSON text read as one object. The library reports a top value of another kind with the
// compiler's mangled type names; this says in words what was found instead.

#include <Poco/JSON/Object.h>

#include <string_view>

namespace lumastra {

// The object the text holds. Throws the library's JSON exception for text that is no JSON and for
// a top value that is no object ("the JSON text is an array, not an object").
Poco::JSON::Object::Ptr parseJsonObject(std::string_view text);

}  // namespace lumastra
