/*
 * Puts the router behind a loopback listener and sends it requests written out byte by byte.
 * exchange takes its text from request, opens a new client for it and reads one reply.
 */
#include "fakes/ApiTestServer.h"

#include <csignal>

namespace lumastra::test {

ApiTestServer::ApiTestServer(ServiceContext context)
    : factory_(new AppRequestHandlerFactory(std::move(context))) {
    // As the service does at start-up: a write to a peer that has gone fails instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    server_ = std::make_unique<HttpTestServer>(factory_);
}

std::string ApiTestServer::request(const std::string& method, const std::string& target,
                                   const std::string& body, const std::string& headers) {
    // The extra headers go in unchanged, so each must end with its own CRLF.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

RawReply ApiTestServer::exchange(const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& headers) {
    RawHttpClient client(port());
    client.send(request(method, target, body, headers));
    // A reply to HEAD has no body even if its headers announce a length, so the reader must be
    // told not to wait for one.
    return client.readReply(method == "HEAD");
}

std::string hostOnNewPtzCamera(unsigned short cameraPort) {
    return R"({"ptzCameras":[{"name":"ptz-new","ip":"127.0.0.1","port":)" + std::to_string(cameraPort) +
           R"(}],
      "channels":[
        {"id":"wide","name":"Wide","dhdFaderId":0,"targetInput":4,"targetScene":"Studio Wide"},
        {"id":"host","name":"Host","dhdFaderId":1,"targetInput":2,"targetScene":"Cam Host",
         "ptzCameraId":"ptz-new","ptzPreset":3}]})";
}

}  // namespace lumastra::test
