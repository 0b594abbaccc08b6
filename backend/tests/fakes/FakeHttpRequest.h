#pragma once

// A server request without a connection: a peer address and headers chosen by the test, for the
// functions that only read a request (who is local, which cookie it carries, the password header).

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumastra::test {

class FakeHttpRequest : public Poco::Net::HTTPServerRequest {
public:
    // peer: "a.b.c.d:port" or "[v6]:port"; headers as name/value pairs, several of a name allowed.
    explicit FakeHttpRequest(const std::string& peer,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             const std::string& method = "GET")
        : peer_(peer), server_("127.0.0.1:9161") {
        setMethod(method);
        for (const auto& [name, value] : headers)
            add(name, value);
    }

    std::istream& stream() override { return body_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return peer_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
    const Poco::Net::HTTPServerParams& serverParams() const override {
        throw std::logic_error("no server parameters");
    }
    Poco::Net::HTTPServerResponse& response() const override { throw std::logic_error("no response"); }
    bool secure() const override { return false; }

private:
    Poco::Net::SocketAddress peer_;
    Poco::Net::SocketAddress server_;
    std::istringstream body_;
};

}  // namespace lumastra::test
