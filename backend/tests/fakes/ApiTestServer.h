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

}  // namespace lumastra::test
