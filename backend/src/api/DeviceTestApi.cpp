#include "api/DeviceTestApi.h"

#include "core/HttpFetch.h"
#include "core/LogThrottle.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "devices/ObsbotOscClient.h"
#include "devices/ViscaPtzClient.h"
#include "director/DirectorEngine.h"
#include "web/HttpReplies.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace lumastra {

namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Object;

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr int32_t kPlayerTimeoutMs = 3000;
const std::string kPlayerAddress = "192.168.1.50";
constexpr int kPlayerPort = 9090;
constexpr int kObsbotPort = 57110;
constexpr int kViscaPort = 52381;

// A body value the test cannot use; the request is refused with this text as its reason.
class BodyRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device tests read their keys strictly: an absent key gives the fallback; a present one is
// converted by the JSON library, and a value it cannot convert (null, a text that is no number, a
// number the type cannot hold) refuses the request rather than trying a device with a guess.
Var presentValue(const Object& body, const std::string& key, bool number) {
    const Var value = body.get(key);
    if (value.isEmpty()) throw BodyRefused(key + ": null is not a value");
    // The library would read true as 1, a camera port or preset nobody meant.
    if (number && value.isBoolean()) throw BodyRefused(key + ": true or false is not a number");
    // The library would turn a list or an object into its JSON text.
    if (value.type() == typeid(Object::Ptr) || value.type() == typeid(Poco::JSON::Array::Ptr) ||
        value.isArray() || value.isStruct())
        throw BodyRefused(key + ": a list or object is not a value");
    return value;
}

template <class T>
T strictValue(const Object& body, const std::string& key, const T& fallback) {
    if (!body.has(key)) return fallback;
    try {
        const Var value = presentValue(body, key, std::is_arithmetic_v<T>);
        return value.convert<T>();
    } catch (const Poco::Exception& e) {
        throw BodyRefused(key + ": " + e.displayText());
    }
}

std::string strictText(const Object& body, const std::string& key, const std::string& fallback) {
    return strictValue<std::string>(body, key, fallback);
}

int strictInt(const Object& body, const std::string& key, int fallback) {
    return strictValue<Poco::Int32>(body, key, fallback);
}

// A port is 1 to 65535; nothing else is cut to 16 bits and sent somewhere unintended.
int strictPort(const Object& body, const std::string& key, int fallback) {
    if (!body.has(key)) return fallback;
    const Var value = presentValue(body, key, true);
    std::string shown;
    try {
        shown = value.convert<std::string>();
        const Poco::Int64 port = value.convert<Poco::Int64>();
        if (port >= 1 && port <= 65535) return static_cast<int>(port);
    } catch (const Poco::RangeException&) {
        // A number too large for any port: refused below like any other outside the range.
    } catch (const Poco::Exception& e) {
        throw BodyRefused(key + ": " + e.displayText());
    }
    throw BodyRefused(key + " " + shown + " is outside 1 to 65535");
}

std::string exceptionText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

// Any caller can repeat a failing test at will.
void warnThrottled(const std::string& text) {
    static LogThrottle throttle;
    if (auto line = throttle.admit(text)) apiLogger().warning(*line);
}

void replyRefused(Poco::Net::HTTPServerResponse& response, int status, const std::string& error) {
    Object::Ptr reply = jsonObject();
    reply->set("ok", false);
    reply->set("error", validUtf8Prefix(error, error.size()));
    sendJson(response, reply, status);
}

// Runs one action on a throw-away OBSBOT client; false for an action it does not know.
bool runObsbot(ObsbotOscClient& client, const std::string& action, const Object& body, int preset) {
    if (action == "check") return client.probe();
    if (action == "preset") return client.recallPreset(preset);
    if (action == "reset") return client.resetGimbal();
    if (action == "wake") return client.setWakeSleep(true);
    if (action == "sleep") return client.setWakeSleep(false);
    if (action == "ai_lock") return client.toggleAiLock();
    if (action == "ai_mode") return client.setAiMode(strictInt(body, "mode", 1));
    return false;
}

// The reason a VISCA camera gave for refusing, read from its answer (with or without the
// VISCA-over-IP header): an error message is z0 6y ee FF (z the camera's address + 8, y the
// socket, ee the error). Nothing for any other answer.
std::optional<std::string> viscaRefusal(const std::vector<uint8_t>& answer) {
    std::size_t at = 0;
    if (answer.size() >= 8 && answer[0] == 0x01 && answer[1] == 0x11) at = 8;  // reply header
    if (answer.size() < at + 4) return std::nullopt;
    const uint8_t* message = answer.data() + at;
    if (message[0] < 0x90 || (message[0] & 0x0F) != 0 || (message[1] & 0xF0) != 0x60 || message[3] != 0xFF)
        return std::nullopt;
    std::string reason;
    switch (message[2]) {
        case 0x01: reason = "message length error"; break;
        case 0x02: reason = "syntax error"; break;
        case 0x03: reason = "command buffer full"; break;
        case 0x04: reason = "command cancelled"; break;
        case 0x05: reason = "no socket"; break;
        case 0x41: reason = "command not executable"; break;
        default: reason = "error"; break;
    }
    static const char* const kDigits = "0123456789ABCDEF";
    std::string shown;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) shown += ' ';
        shown += kDigits[message[i] >> 4];
        shown += kDigits[message[i] & 0x0F];
    }
    return reason + " (" + shown + ")";
}

bool runVisca(ViscaPtzClient& client, const std::string& action, int preset) {
    if (action == "check") return client.check();
    if (action == "preset") return client.recallPreset(preset);
    if (action == "home") return client.home();
    return false;
}

// The members of the player's JSON answer that the test shows as they came.
void copyPlayerResult(const std::string& answer, Object& reply) {
    try {
        Poco::JSON::Parser parser;
        const Var top = parser.parse(answer);
        if (top.type() != typeid(Object::Ptr)) return;
        const Object::Ptr object = top.extract<Object::Ptr>();
        for (const char* key : {"targets", "applied", "ignored"})
            if (object->has(key)) reply.set(key, object->get(key));
    } catch (const Poco::Exception&) {
        // Not JSON: nothing to copy; what was copied stays.
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string validUtf8Prefix(const std::string& text, std::size_t limit) {
    static const std::string kReplacement = "\xEF\xBF\xBD";
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t end = std::min(text.size(), limit);
    std::string out;
    out.reserve(end);
    std::size_t i = 0;
    while (i < end) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        }
        bool wellFormed = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            const unsigned char c = byte(i + k);
            wellFormed = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (!wellFormed) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (i + length > end) break;  // the limit falls inside this character
        out.append(text, i, length);
        i += length;
    }
    return out;
}

void ApiPtzCommandHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;

    bool result = false;
    // Whether the camera itself replied: a VISCA camera answers every command and inquiry, and the
    // test waits for that answer. An OSC camera answers nothing: its commands succeed once sent,
    // whether a camera listens or not.
    bool answered = false;
    // The camera answered with an error: its reason.
    std::optional<std::string> refused;
    std::string error;
    try {
        const Object::Ptr body = parseBody(request);
        if (body) {
            // Every key is read whatever the protocol, so a bad value anywhere refuses the test.
            const std::string protocol = strictText(*body, "protocol", "obsbot");
            const std::string ip = strictText(*body, "ip", "127.0.0.1");
            const int port = strictPort(*body, "port", protocol == "obsbot" ? kObsbotPort : kViscaPort);
            const std::string transport = strictText(*body, "transport", "udp");
            const std::string action = strictText(*body, "action", "preset");
            const int preset = strictInt(*body, "preset", 1);
            const std::string model = strictText(*body, "model", "tail_air");
            const int deviceIndex = strictInt(*body, "deviceIndex", 0);
            // The client belongs to this request alone and is gone before the reply.
            if (protocol == "obsbot") {
                ObsbotOscClient client("temp", "Test", ip, port, deviceIndex, model, transport);
                result = runObsbot(client, action, *body, preset);
            } else if (protocol == "visca") {
                ViscaPtzClient client("temp", "Test", ip, port, true);
                result = runVisca(client, action, preset);
                answered = result && (action == "check" || client.lastCommandAnswered());
                if (answered) refused = viscaRefusal(client.lastAnswer());
            }
        }
    } catch (const std::exception& e) {
        error = exceptionText(e);
        warnThrottled("PTZ command failed: " + safeLogText(error));
    }

    Object::Ptr reply = jsonObject();
    reply->set("ok", result);
    reply->set("connected", result);
    reply->set("answered", answered);
    if (refused) reply->set("refused", *refused);
    if (!error.empty()) reply->set("error", validUtf8Prefix(error, error.size()));
    sendJson(response, reply, kOk);
}

void ApiBrightsignCommandHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;

    std::string url;
    try {
        std::string ip = kPlayerAddress;
        int port = kPlayerPort;
        if (context_.settingsStore) {
            const BrightSignConfig player = context_.settingsStore->brightSign();
            if (!player.ip.empty()) ip = player.ip;
            if (player.port != 0) port = player.port;
        }
        std::string command;
        // Without a body the player's plain "/api" address is asked.
        if (const Object::Ptr body = parseBody(request)) {
            ip = strictText(*body, "ip", ip);
            port = strictPort(*body, "port", port);
            command = strictText(*body, "command", "");
        }
        url = buildBrightSignUrl(ip, static_cast<uint16_t>(port), command);
    } catch (const BodyRefused& e) {
        return replyRefused(response, kOk, e.what());
    } catch (const std::exception& e) {
        warnThrottled("brightsignCommand exception: " + safeLogText(exceptionText(e)));
        return replyRefused(response, kOk, exceptionText(e));
    }
    if (url.empty())
        return replyRefused(response, kBadRequest, "command URL must point at the BrightSign player");

    const HttpFetchResult fetched = fetchUrl(url, kPlayerTimeoutMs);
    Object::Ptr reply = jsonObject();
    reply->set("ok", fetched.ok && fetched.status == 200);
    reply->set("statusCode", static_cast<int>(fetched.status));
    reply->set("url", validUtf8Prefix(url, url.size()));
    if (fetched.ok) {
        copyPlayerResult(fetched.body, *reply);
        // The answer as text: its start only, and always valid in the JSON reply.
        reply->set("body", validUtf8Prefix(fetched.body, kPlayerAnswerShown));
        reply->set("bodyBytes", static_cast<Poco::UInt64>(fetched.body.size()));
    } else {
        const std::string error =
            fetched.error.empty() ? "HTTP " + std::to_string(fetched.status) : fetched.error;
        reply->set("error", validUtf8Prefix(error, error.size()));
    }
    sendJson(response, reply, kOk);
}

}  // namespace lumastra
