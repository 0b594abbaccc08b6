#include "api/StatusSettingsApi.h"

#include "core/BuildInfo.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"
#include "web/HttpReplies.h"

#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPResponse.h>

#include <string>
#include <vector>

namespace lumastra {

namespace {

constexpr int kOk = Poco::Net::HTTPResponse::HTTP_OK;

}  // namespace

void ApiStatusHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    Poco::JSON::Object::Ptr status = jsonObject();
    status->set("service", std::string(buildinfo::kServiceName));
    status->set("version", std::string(buildinfo::kVersion));
    status->set("gitHash", std::string(buildinfo::gitHash()));
    status->set("buildTime", std::string(buildinfo::buildTime()));
    status->set("target", std::string(buildinfo::kTarget));

    if (context_.settingsStore && context_.settingsStore->factoryFallback()) {
        status->set("settingsBroken", true);
        status->set("settingsBackup", context_.settingsStore->keptCopyPath());
    }

    if (context_.director) {
        const DirectorState state = context_.director->currentState();
        status->set("directorMode", state.mode);
        status->set("activeCamera", state.activeCameraId);
        status->set("activeShotType", state.activeShotType);
        status->set("switcherStatus", state.switcherStatus);
        status->set("dhdConnected", state.dhdConnected);
        status->set("obsConnected", state.switcherStatus == SwitcherStatus::Connected);
        Poco::JSON::Array::Ptr scenes = new Poco::JSON::Array;
        for (const std::string& scene : context_.director->switcherScenes())
            scenes->add(scene);
        status->set("scenes", scenes);
    }
    sendJson(response, status, kOk);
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
        for (const std::string& member : cleared) members->add(member);
        reply->set("secretsCleared", members);
        reply->set("message", "The address of a device changed: enter its password or token again");
    }
    sendJson(response, reply, kOk);
}

}  // namespace lumastra
