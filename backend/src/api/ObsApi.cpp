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

// "connected" and "endpoint" of both replies; "error" when the refresh left a reason.
Object::Ptr mixerReply(const ServiceContext& context, const std::string& refreshError) {
    Object::Ptr reply = jsonObject();
    reply->set("ok", true);
    reply->set("connected",
               context.director && context.director->currentState().switcherStatus == "Connected");
    if (context.settingsStore) {
        const SwitcherConfig switcher = context.settingsStore->switcher();
        reply->set("endpoint", switcher.obsHost + ":" + std::to_string(switcher.obsPort));
    }
    if (!refreshError.empty()) reply->set("error", refreshError);
    return reply;
}

}  // namespace

void ApiObsScenesHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "GET")) return;

    std::string error;
    if (refreshAsked(request) && context_.director) context_.director->refreshSwitcherScenes(&error);

    // Read after the refresh, so that a list it brought is already shown.
    Object::Ptr reply = mixerReply(context_, error);
    std::string program;
    std::string preview;
    Array::Ptr scenes = new Array;
    if (context_.director) {
        const DirectorState state = context_.director->currentState();
        program = state.activeScene;
        preview = state.previewScene;
        for (const std::string& scene : context_.director->switcherScenes())
            scenes->add(scene);
    }
    reply->set("currentProgram", program);
    reply->set("currentPreview", preview);
    reply->set("scenes", scenes);
    sendJson(response, reply, 200);
}

void ApiObsAudioHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "GET")) return;

    std::string error;
    if (refreshAsked(request) && context_.director) context_.director->refreshSwitcherInputs(&error);

    Object::Ptr reply = mixerReply(context_, error);
    Array::Ptr inputs = new Array;
    bool known = false;
    if (context_.director) {
        known = context_.director->switcherInputsKnown();
        for (const AudioInputInfo& info : context_.director->switcherAudioInputs()) {
            Object::Ptr input = new Object;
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
