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
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

RawReply ApiTestServer::exchange(const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& headers) {
    RawHttpClient client(port());
    client.send(request(method, target, body, headers));
    return client.readReply(method == "HEAD");
}

}  // namespace lumastra::test
