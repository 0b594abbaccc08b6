#include "api/DhdApi.h"

#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "web/HttpReplies.h"

#include <Poco/JSON/Array.h>
#include <Poco/String.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace lumastra {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

constexpr int kOk = 200;
constexpr double kSilentMeterDb = -125.0;

// Every mocked fader stays in the link's mirror and in every channels reply: the mock is kept to
// the numbers a console uses, so that a client cannot grow the mirror without end.
constexpr int kMockFaderLimit = 256;
constexpr int kMockSourceLimit = 65535;
constexpr std::size_t kMockLabelLimit = 256;

// A present, non-null value of the body.
std::optional<Poco::Dynamic::Var> bodyValue(const Object::Ptr& body, const std::string& key) {
    if (!body || !body->has(key)) return std::nullopt;
    Poco::Dynamic::Var value = body->get(key);
    if (value.isEmpty()) return std::nullopt;
    return value;
}

// A JSON boolean, a number (true when not zero) or the texts "true", "false", "1" and "0" in any
// case; anything else gives the fallback. The library's own text conversion would read "no" and
// "off" as true, which would open a fader the tester meant to close.
bool bodyBool(const Object::Ptr& body, const std::string& key, bool fallback) {
    const auto value = bodyValue(body, key);
    if (!value) return fallback;
    try {
        if (value->isBoolean()) return value->extract<bool>();
        if (value->isNumeric()) return value->convert<double>() != 0.0;
        if (value->isString()) {
            const std::string word = Poco::toLower(value->extract<std::string>());
            if (word == "true" || word == "1") return true;
            if (word == "false" || word == "0") return false;
        }
    } catch (const Poco::Exception&) {
    }
    return fallback;
}

// A finite number (a text of digits counts); anything else, infinities included, the fallback.
double bodyNumber(const Object::Ptr& body, const std::string& key, double fallback) {
    const auto value = bodyValue(body, key);
    if (!value) return fallback;
    try {
        const double number = value->convert<double>();
        return std::isfinite(number) ? number : fallback;
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

// Why the mock refuses these values, or empty text when it takes them.
std::string mockRefusal(int fader, int source, const std::optional<std::string>& label) {
    if (fader < 1 || fader > kMockFaderLimit) return "faderId must be 1 to " + std::to_string(kMockFaderLimit);
    if (source > kMockSourceLimit) return "sourceId must be at most " + std::to_string(kMockSourceLimit);
    if (label && label->size() > kMockLabelLimit)
        return "label must be at most " + std::to_string(kMockLabelLimit) + " bytes";
    return {};
}

}  // namespace

void ApiDhdChannelsHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "GET")) return;

    Object::Ptr reply = jsonObject();
    reply->set("ok", true);
    if (context_.settingsStore) {
        const DhdConfig dhd = context_.settingsStore->dhd();
        reply->set("enabled", dhd.enabled);
        reply->set("endpoint", dhd.host + ":" + std::to_string(dhd.port));
    }
    const std::shared_ptr<DhdClient>& client = context_.dhdClient;
    reply->set("connected", client && client->isConnected());

    // Each list is its own copy from the client, so they may be moments apart.
    Array::Ptr channels = new Array;
    if (client) {
        for (const DhdChannel& channel : client->channels()) {
            Object::Ptr item = jsonObject();
            item->set("id", channel.sourceId);
            item->set("label", channel.label);
            Array::Ptr faders = new Array;
            for (int fader : channel.faders)
                faders->add(fader);
            item->set("faders", faders);
            channels->add(item);
        }
    }
    reply->set("channels", channels);

    const bool reported = !client || client->channelsReported();
    reply->set("channelsReported", reported);
    Array::Ptr strips = new Array;
    if (client && !reported) {
        for (const DhdStrip& strip : client->strips()) {
            Object::Ptr item = jsonObject();
            item->set("number", strip.fader);
            item->set("label", strip.label);
            strips->add(item);
        }
    }
    reply->set("strips", strips);
    sendJson(response, reply, kOk);
}

void ApiDhdMockHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;

    // True once one of the three injections was made; an exception keeps what was reached.
    bool ok = false;
    std::string refusal;
    try {
        const Object::Ptr body = parseBody(request);
        const std::shared_ptr<DhdClient>& client = context_.dhdClient;
        // "faderId" must be there, whatever its value.
        if (body && client && body->has("faderId")) {
            const int fader = bodyInt(body, "faderId", 1);
            std::optional<std::string> label;
            if (body->has("label")) label = bodyText(body, "label", "");
            // -1 leaves the fader's source as it is.
            int source = -1;
            if (body->has("sourceId")) source = std::max(bodyInt(body, "sourceId", 0), 0);
            refusal = mockRefusal(fader, source, label);
            if (refusal.empty()) {
                if (body->has("sourceId") || body->has("label")) {
                    client->mockSource(fader, source, label);
                    ok = true;
                }
                if (body->has("open")) {
                    client->mockFaderState(fader, bodyBool(body, "open", false), bodyBool(body, "on", true));
                    ok = true;
                }
                if (body->has("levelDb")) {
                    client->mockMeter(fader, bodyNumber(body, "levelDb", kSilentMeterDb));
                    ok = true;
                }
            }
        }
    } catch (const Poco::Exception& e) {
        warnCaught("dhdMock", e);
    } catch (const std::exception& e) {
        warnCaught("dhdMock", e);
    }
    Object::Ptr reply = jsonObject();
    reply->set("ok", ok);
    if (!refusal.empty()) reply->set("error", refusal);
    sendJson(response, reply, kOk);
}

}  // namespace lumastra
