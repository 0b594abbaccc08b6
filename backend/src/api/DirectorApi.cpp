/*
 * Turns each request into one call on the shared director engine and the engine's answer into a
 * JSON reply. A handler first checks the method, then parses the body and calls the engine inside
 * a lambda run by runCaught, whose bool becomes "ok". Anything beyond that bool comes back through
 * locals the lambda captures by reference, so they are declared before the call and read after it.
 * A refusal by the engine still goes out with status 200, so a client has to look at "ok".
 */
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
    // A failure without a reason, such as a take whose body came back null, sends {"ok": false}
    // alone; text left behind by a call that succeeded is dropped.
    if (!ok && !error.empty()) reply->set("error", error);
    sendJson(response, reply, kOk);
}

// Mode and pacing: the same steps around their own operation.
using SetWord = bool (DirectorEngine::*)(const std::string&, bool*);

// A missing key is not a no-op: for mode, the body {} ends in setMode("auto", &saved).
void setDirectorWord(const ServiceContext& context, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response, const char* operation, const std::string& key,
                     const std::string& fallback, SetWord set) {
    // On false the refusal has already been answered, so nothing more may be sent.
    if (!acceptMethod(request, response, "POST")) return;
    bool saved = true;  // false only when a value in force could not be written
    const bool ok = runCaught(operation, false, nullptr, [&] {
        Poco::JSON::Object::Ptr body = parseBody(request);
        // Body and director are tested first because both are dereferenced to the right. The
        // parentheses around .*set are required, since a call binds tighter than .* does.
        return body && context.director && ((*context.director).*set)(bodyText(body, key, fallback), &saved);
    });
    Poco::JSON::Object::Ptr reply = jsonObject();
    reply->set("ok", ok);
    // Stays true when the setter was never reached, so a null body gives "ok" false beside "saved"
    // true.
    reply->set("saved", saved);
    sendJson(response, reply, kOk);
}

}  // namespace

void ApiDirectorGoHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    std::string error;
    // The body is not read.
    const bool ok = runCaught("takePreview", true, nullptr,
                              [&] { return context_.director && context_.director->takePreview(&error); });
    replyOutcome(response, ok, error);
}

void ApiDirectorTakeHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    std::string error;
    const bool ok = runCaught("manualTake", false, nullptr, [&] {
        Poco::JSON::Object::Ptr body = parseBody(request);
        // Only a null body is refused here; {} is a real take of input 1 on cam-1 with an empty
        // scene.
        if (!body || !context_.director) return false;
        const std::string camera = bodyText(body, "cameraId", "cam-1");
        const int32_t input = bodyInt(body, "input", 1);
        const std::string scene = bodyText(body, "scene", "");
        return context_.director->manualTake(camera, input, scene, &error);
    });
    replyOutcome(response, ok, error);
}

void ApiDirectorPreviewHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    const bool ok = runCaught("manualPreview", false, nullptr, [&] {
        Poco::JSON::Object::Ptr body = parseBody(request);
        if (!body || !context_.director) return false;
        // The request's "channelId" becomes the engine's perspective argument. Unlike take, a
        // missing "cameraId" stays empty instead of becoming cam-1.
        const std::string perspective = bodyText(body, "channelId", "");
        const std::string camera = bodyText(body, "cameraId", "");
        const int32_t input = bodyInt(body, "input", 1);
        const std::string scene = bodyText(body, "scene", "");
        return context_.director->manualPreview(perspective, camera, input, scene);
    });
    // manualPreview hands back no reason, so there is no error text to pass to replyOutcome.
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
    std::string error;
    const bool ok = runCaught("setRecording", true, &error, [&] {
        Poco::JSON::Object::Ptr body = parseBody(request);
        // Only a JSON boolean will do: 1, "true" or null are refused rather than guessed at.
        if (!body || !body->has("record") || body->get("record").type() != typeid(bool)) {
            error = "\"record\" must be true or false";
            return false;
        }
        // Tested after the body, so a bad "record" gets its own message even when there is no
        // director.
        if (!context_.director) {
            error = "no director";
            return false;
        }
        return context_.director->setRecording(body->getValue<bool>("record"), &error);
    });
    // Read after the change, so that a successful start already shows.
    const bool recording = context_.director && context_.director->isRecording();
    Poco::JSON::Object::Ptr reply = jsonObject();
    reply->set("ok", ok);
    if (!ok && !error.empty()) reply->set("error", error);
    // Sent on refusals too, so a client can set its record button from the reply whatever "ok"
    // says.
    reply->set("recording", recording);
    sendJson(response, reply, kOk);
}

}  // namespace lumastra
