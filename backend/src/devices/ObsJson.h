#pragma once

// Lenient readers for obs-websocket messages: a missing key, a null or a value of another type
// yields the caller's default instead of an exception. Shared by the ObsSwitcher source files.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <string>

namespace lumastra::obsjson {

inline std::string text(const Poco::JSON::Object::Ptr& o, const std::string& key,
                        const std::string& def = {}) {
    if (!o || !o->has(key)) return def;
    const Poco::Dynamic::Var v = o->get(key);
    if (v.isEmpty()) return def;
    if (v.isString()) return v.extract<std::string>();
    if (!v.isNumeric() && !v.isBoolean()) return def;
    try {
        return v.convert<std::string>();
    } catch (const Poco::Exception&) {
        return def;
    }
}

inline long long integer(const Poco::JSON::Object::Ptr& o, const std::string& key, long long def) {
    if (!o || !o->has(key)) return def;
    const Poco::Dynamic::Var v = o->get(key);
    if (v.isEmpty() || !(v.isNumeric() || v.isString())) return def;
    try {
        return v.convert<long long>();
    } catch (const Poco::Exception&) {
        return def;
    }
}

inline double number(const Poco::Dynamic::Var& v, double def) {
    if (v.isEmpty() || !v.isNumeric()) return def;
    try {
        return v.convert<double>();
    } catch (const Poco::Exception&) {
        return def;
    }
}

inline double number(const Poco::JSON::Object::Ptr& o, const std::string& key, double def) {
    if (!o || !o->has(key)) return def;
    return number(o->get(key), def);
}

// Only JSON booleans and numbers count; a text such as "no" keeps the default.
inline bool boolean(const Poco::JSON::Object::Ptr& o, const std::string& key, bool def) {
    if (!o || !o->has(key)) return def;
    const Poco::Dynamic::Var v = o->get(key);
    if (v.isBoolean()) return v.extract<bool>();
    if (v.isNumeric()) return number(v, 0.0) != 0.0;
    return def;
}

inline Poco::JSON::Object::Ptr object(const Poco::JSON::Object::Ptr& o, const std::string& key) {
    return o ? o->getObject(key) : nullptr;
}

inline Poco::JSON::Array::Ptr array(const Poco::JSON::Object::Ptr& o, const std::string& key) {
    return o ? o->getArray(key) : nullptr;
}

}  // namespace lumastra::obsjson
