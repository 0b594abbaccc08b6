#include "api/ObsApi.h"

#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"
#include "web/HttpReplies.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/URI.h>

#include <cmath>
#include <string>

namespace lumastra {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// True when some "refresh" parameter carries anything but "0"; a later "0" does not take it back.
// A target that cannot be parsed asks for nothing.
bool refreshAsked(const Poco::Net::HTTPServerRequest& request) {
    bool asked = false;
    try {
        for (const auto& [name, value] : Poco::URI(request.getURI()).getQueryParameters())
            if (name == "refresh" && value != "0") asked = true;
    } catch (const Poco::Exception&) {
    }
    return asked;
}

// The common steps of both views: the method test, the refresh when asked for, then "ok",
// "connected", "endpoint" and "error" (only when the refresh left a reason). The director's state
// is read after the refresh, so that a list it brought is already shown. None after a refused
// method.
using Refresh = bool (DirectorEngine::*)(std::string*);

Object::Ptr mixerReply(const ServiceContext& context, Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response, Refresh refresh, DirectorState& state) {
    if (!acceptMethod(request, response, "GET")) return nullptr;
    std::string error;
    if (refreshAsked(request) && context.director) ((*context.director).*refresh)(&error);

    Object::Ptr reply = jsonObject();
    reply->set("ok", true);
    if (context.director) state = context.director->currentState();
    reply->set("connected", context.director && state.switcherStatus == SwitcherStatus::Connected);
    if (context.settingsStore) {
        const SwitcherConfig switcher = context.settingsStore->switcher();
        reply->set("endpoint", switcher.obsHost + ":" + std::to_string(switcher.obsPort));
    }
    if (!error.empty()) reply->set("error", error);
    return reply;
}

}  // namespace

void ApiObsScenesHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response) {
    DirectorState state;
    Object::Ptr reply =
        mixerReply(context_, request, response, &DirectorEngine::refreshSwitcherScenes, state);
    if (!reply) return;
    Array::Ptr scenes = new Array;
    if (context_.director) {
        for (const std::string& scene : context_.director->switcherScenes())
            scenes->add(scene);
    }
    // Without a director both stay empty.
    reply->set("currentProgram", context_.director ? state.activeScene : std::string());
    reply->set("currentPreview", context_.director ? state.previewScene : std::string());
    reply->set("scenes", scenes);
    sendJson(response, reply, 200);
}

void ApiObsAudioHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    DirectorState state;
    Object::Ptr reply =
        mixerReply(context_, request, response, &DirectorEngine::refreshSwitcherInputs, state);
    if (!reply) return;
    Array::Ptr inputs = new Array;
    bool known = false;
    if (context_.director) {
        known = context_.director->switcherInputsKnown();
        for (const AudioInputInfo& info : context_.director->switcherAudioInputs()) {
            Object::Ptr input = jsonObject();
            input->set("name", info.name);
            input->set("special", info.special);
            input->set("active", info.active);
            input->set("muted", info.muted);
            // JSON has no infinities: a volume that is not finite stays unshown like an unknown one.
            if (info.volumeKnown && std::isfinite(info.volumeDb)) input->set("volumeDb", info.volumeDb);
            inputs->add(input);
        }
    }
    reply->set("known", known);
    reply->set("inputs", inputs);
    sendJson(response, reply, 200);
}

}  // namespace lumastra
