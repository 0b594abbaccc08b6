#include "api/DirectorApi.h"

#include "director/DirectorEngine.h"
#include "web/HttpReplies.h"

#include <Poco/Net/HTTPResponse.h>

namespace lumastra {

namespace {

constexpr int kOk = Poco::Net::HTTPResponse::HTTP_OK;

// {"ok"} plus "error" when refused with a reason.
void replyOutcome(Poco::Net::HTTPServerResponse& response, bool ok, const std::string& error) {
    Poco::JSON::Object::Ptr reply = jsonObject();
    reply->set("ok", ok);
    if (!ok && !error.empty()) reply->set("error", error);
    sendJson(response, reply, kOk);
}

// Mode and pacing: the same steps around their own operation.
using SetWord = bool (DirectorEngine::*)(const std::string&, bool*);

void setDirectorWord(const ServiceContext& context, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response, const char* operation, const std::string& key,
                     const std::string& fallback, SetWord set) {
    if (!acceptMethod(request, response, "POST")) return;
    bool ok = false;
    bool saved = true;  // false only when a value in force could not be written
    try {
        Poco::JSON::Object::Ptr body = parseBody(request);
        if (body && context.director) ok = ((*context.director).*set)(bodyText(body, key, fallback), &saved);
    } catch (const Poco::Exception& e) {
        warnCaught(operation, e);
        ok = false;
    }
    Poco::JSON::Object::Ptr reply = jsonObject();
    reply->set("ok", ok);
    reply->set("saved", saved);
    sendJson(response, reply, kOk);
}

}  // namespace

void ApiDirectorGoHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    bool ok = false;
    std::string error;
    try {
        if (context_.director) ok = context_.director->takePreview(&error);
    } catch (const Poco::Exception& e) {
        warnCaught("takePreview", e);
        ok = false;
    } catch (const std::exception& e) {
        warnCaught("takePreview", e);
        ok = false;
    }
    replyOutcome(response, ok, error);
}

void ApiDirectorTakeHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    bool ok = false;
    std::string error;
    try {
        Poco::JSON::Object::Ptr body = parseBody(request);
        if (body && context_.director) {
            const std::string camera = bodyText(body, "cameraId", "cam-1");
            const int32_t input = bodyInt(body, "input", 1);
            const std::string scene = bodyText(body, "scene", "");
            ok = context_.director->manualTake(camera, input, scene, &error);
        }
    } catch (const Poco::Exception& e) {
        warnCaught("manualTake", e);
        ok = false;
    }
    replyOutcome(response, ok, error);
}

void ApiDirectorPreviewHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    bool ok = false;
    try {
        Poco::JSON::Object::Ptr body = parseBody(request);
        if (body && context_.director) {
            const std::string perspective = bodyText(body, "channelId", "");
            const std::string camera = bodyText(body, "cameraId", "");
            const int32_t input = bodyInt(body, "input", 1);
            const std::string scene = bodyText(body, "scene", "");
            ok = context_.director->manualPreview(perspective, camera, input, scene);
        }
    } catch (const Poco::Exception& e) {
        warnCaught("manualPreview", e);
        ok = false;
    }
    Poco::JSON::Object::Ptr reply = jsonObject();
    reply->set("ok", ok);
    sendJson(response, reply, kOk);
}

void ApiDirectorModeHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response) {
    setDirectorWord(context_, request, response, "setMode", "mode", "auto", &DirectorEngine::setMode);
}

void ApiDirectorPacingHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response) {
    setDirectorWord(context_, request, response, "setPacing", "pacing", "normal", &DirectorEngine::setPacing);
}

void ApiDirectorRecordHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    bool ok = false;
    std::string error;
    try {
        Poco::JSON::Object::Ptr body = parseBody(request);
        // Only a JSON boolean will do: 1, "true" or null are refused rather than guessed at.
        const bool valid = body && body->has("record") && body->get("record").type() == typeid(bool);
        if (!valid) {
            error = "\"record\" must be true or false";
        } else if (context_.director) {
            ok = context_.director->setRecording(body->getValue<bool>("record"), &error);
        } else {
            error = "no director";
        }
    } catch (const Poco::Exception& e) {
        warnCaught("setRecording", e);
        ok = false;
        error = e.displayText();
    } catch (const std::exception& e) {
        warnCaught("setRecording", e);
        ok = false;
        error = e.what();
    }
    const bool recording = context_.director && context_.director->isRecording();
    Poco::JSON::Object::Ptr reply = jsonObject();
    reply->set("ok", ok);
    if (!ok && !error.empty()) reply->set("error", error);
    reply->set("recording", recording);
    sendJson(response, reply, kOk);
}

}  // namespace lumastra
