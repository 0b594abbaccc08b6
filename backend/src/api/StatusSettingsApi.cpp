#include "api/StatusSettingsApi.h"

#include "core/BuildInfo.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"
#include "web/HttpReplies.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSONString.h>
#include <Poco/Net/HTTPResponse.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

namespace {

constexpr int kOk = Poco::Net::HTTPResponse::HTTP_OK;

}  // namespace

void ApiStatusHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    // Written as text: building a JSON object for it and stringifying that took about a quarter of
    // the time this often polled request costs. The members come in ascending byte order of their
    // keys and the strings are escaped by the library, as a JSON object would write them.
    std::string body = "{";
    const auto member = [&body](std::string_view key, std::string_view json) {
        if (body.size() > 1) body += ',';
        body += '"';
        body += key;
        body += "\":";
        body += json;
    };
    const auto text = [](std::string_view value) {
        return Poco::toJSON(std::string(value), static_cast<int>(Poco::JSON_WRAP_STRINGS));
    };
    const auto flag = [](bool value) { return std::string_view(value ? "true" : "false"); };

    std::optional<DirectorState> state;
    std::vector<std::string> scenes;
    if (context_.director) {
        state = context_.director->currentState();
        scenes = context_.director->switcherScenes();
    }
    const bool settingsBroken = context_.settingsStore && context_.settingsStore->factoryFallback();

    if (state) {
        member("activeCamera", text(state->activeCameraId));
        member("activeShotType", text(state->activeShotType));
    }
    member("buildTime", text(buildinfo::buildTime()));
    if (state) {
        member("dhdConnected", flag(state->dhdConnected));
        member("directorMode", text(state->mode));
    }
    member("gitHash", text(buildinfo::gitHash()));
    if (state) {
        member("obsConnected", flag(state->switcherStatus == SwitcherStatus::Connected));
        std::string list = "[";
        for (const std::string& scene : scenes) {
            if (list.size() > 1) list += ',';
            list += text(scene);
        }
        list += ']';
        member("scenes", list);
    }
    member("service", text(buildinfo::kServiceName));
    if (settingsBroken) {
        member("settingsBackup", text(context_.settingsStore->keptCopyPath()));
        member("settingsBroken", flag(true));
    }
    if (state) member("switcherStatus", text(state->switcherStatus));
    member("target", text(buildinfo::kTarget));
    member("version", text(buildinfo::kVersion));
    body += '}';
    sendJsonText(response, body, kOk);
}

void ApiSettingsHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() == "GET") {
        get(response);
        return;
    }
    if (!acceptMethod(request, response, "POST")) return;
    post(request, response);
}

void ApiSettingsHandler::get(Poco::Net::HTTPServerResponse& response) {
    try {
        const std::string text =
            context_.settingsStore ? context_.settingsStore->toJsonText() : std::string("{}");
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType("application/json; charset=utf-8");
        response.set("Cache-Control", "no-cache");
        response.setContentLength64(static_cast<Poco::Int64>(text.size()));
        response.send().write(text.data(), static_cast<std::streamsize>(text.size())).flush();
    } catch (const Poco::Exception& e) {
        apiLogger().warning("GET /api/settings failed: " + safeLogText(e.displayText()));
    } catch (const std::exception& e) {
        apiLogger().warning(std::string("GET /api/settings failed: ") + safeLogText(e.what()));
    }
}

void ApiSettingsHandler::post(Poco::Net::HTTPServerRequest& request,
                              Poco::Net::HTTPServerResponse& response) {
    const std::string body = readRequestBody(request);
    bool applied = false;
    bool saved = false;
    std::vector<std::string> cleared;
    if (context_.settingsStore) {
        applied = context_.settingsStore->applyUpdate(body, &cleared);
        if (applied) {
            saved = context_.settingsStore->save();
            // What restarts is the host's to decide.
            if (context_.settingsApplied) context_.settingsApplied();
        }
    }
    Poco::JSON::Object::Ptr reply = jsonObject();
    reply->set("ok", applied);
    if (applied) reply->set("saved", saved);
    // A secret whose device moved without it being typed again was cleared: the browser says so.
    if (!cleared.empty()) {
        Poco::JSON::Array::Ptr members = new Poco::JSON::Array;
        for (const std::string& member : cleared)
            members->add(member);
        reply->set("secretsCleared", members);
        reply->set("message", "The address of a device changed: enter its password or token again");
    }
    sendJson(response, reply, kOk);
}

}  // namespace lumastra
