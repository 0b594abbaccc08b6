#pragma once

// The service's router with a given record of shared handles behind a real HTTP listener on
// 127.0.0.1, and one-line requests to it, for tests of the JSON API handlers.

#include "fakes/HttpTestSupport.h"
#include "web/RequestRouter.h"

#include <memory>
#include <string>

namespace lumastra::test {

class ApiTestServer {
public:
    explicit ApiTestServer(ServiceContext context);

    unsigned short port() const { return server_->port(); }

    // One request on a connection of its own. A POST always carries a Content-Length.
    RawReply exchange(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& headers = "");

    // The bytes of such a request.
    static std::string request(const std::string& method, const std::string& target,
                               const std::string& body = "", const std::string& headers = "");

private:
    Poco::SharedPtr<AppRequestHandlerFactory> factory_;
    std::unique_ptr<HttpTestServer> server_;
};

// A studio for director tests, every device on loopback: three perspectives "wide" (input 4,
// scene "Studio Wide"), "host" (input 2, "Cam Host") and "guest" (input 3, "Cam Guest").
inline const std::string kThreePerspectiveStudio = R"({"dhd": {"enabled": false, "host": "127.0.0.1"},
  "ptzCameras": [],
  "channels": [
    {"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetInput": 4, "targetScene": "Studio Wide"},
    {"id": "host", "name": "Host", "dhdFaderId": 1, "targetInput": 2, "targetScene": "Cam Host"},
    {"id": "guest", "name": "Guest", "dhdFaderId": 2, "targetInput": 3, "targetScene": "Cam Guest"}]})";

// A settings update with two perspectives: "wide" (scene "Studio Wide") and "host" (scene
// "Cam Host") on the PTZ camera "ptz-new" at 127.0.0.1:cameraPort, preset 3.
std::string hostOnNewPtzCamera(unsigned short cameraPort);
// What that camera receives at the end of its datagram when the director recalls preset 3
// (0-based on the wire).
inline const std::string kViscaRecallPreset3 = "81 01 04 3F 02 02 FF";

}  // namespace lumastra::test
