#include "api/EventStreamApi.h"

#include "core/EventBus.h"
#include "core/Logging.h"
#include "web/ClientRegistry.h"
#include "web/HttpReplies.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <poll.h>

#include <memory>
#include <optional>

namespace lumastra {

namespace {

using Poco::Net::HTTPResponse;

void sendEmpty(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status) {
    response.setStatusAndReason(status);
    response.setContentLength(0);
    try {
        response.send().flush();
    } catch (const Poco::IOException&) {
    } catch (const Poco::TimeoutException&) {
    }
}

// Unsubscribes when the stream ends, whatever ends it.
class SubscriptionGuard {
public:
    SubscriptionGuard(std::shared_ptr<EventBus> bus, std::shared_ptr<EventBus::Sub> sub)
        : bus_(std::move(bus)), sub_(std::move(sub)) {}
    ~SubscriptionGuard() {
        try {
            bus_->unsubscribe(sub_);
        } catch (...) {
        }
    }
    SubscriptionGuard(const SubscriptionGuard&) = delete;
    SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;

private:
    std::shared_ptr<EventBus> bus_;
    std::shared_ptr<EventBus::Sub> sub_;
};

// The connection's descriptor, for noticing a peer that has gone away; -1 when the request does
// not come from the HTTP server's own connection. Small events go out at once (no Nagle delay).
int prepareConnection(Poco::Net::HTTPServerRequest& request) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl) return -1;
    try {
        Poco::Net::StreamSocket& socket = impl->socket();
        socket.setNoDelay(true);
        return socket.impl()->sockfd();
    } catch (const Poco::Exception&) {
        return -1;
    }
}

// True when the peer has closed its side or the connection failed. A write to such a peer may
// still succeed once (the kernel only learns of the reset from it), so the stream asks before each
// write instead of waiting for the second one to fail.
bool peerGone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

void ApiEventStreamHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response) {
    if (!context_.eventBus) {
        sendEmpty(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        return;
    }
    std::shared_ptr<EventBus::Sub> sub = context_.eventBus->subscribe();
    if (!sub) {
        response.set("Retry-After", "5");
        sendEmpty(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        return;
    }
    SubscriptionGuard guard(context_.eventBus, sub);

    // A HEAD request gets the header and nothing else: its reply has no body to stream, so it is
    // not a client either.
    const bool head = request.getMethod() == "HEAD";
    std::unique_ptr<ClientLease> lease;
    if (context_.clientRegistry && !head) {
        const std::string ip = clientIp(request);
        const bool local = isLocalClient(request, ip);
        // Registered after subscribing: the "clients" event that counts this client lands in its
        // own queue.
        lease = context_.clientRegistry->connect(ip, local, [sub] { sub->close(); });
    }

    try {
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
        response.setContentType("text/event-stream; charset=utf-8");
        response.set("Cache-Control", "no-cache");
        response.set("Connection", "keep-alive");
        response.set("X-Accel-Buffering", "no");
        response.setChunkedTransferEncoding(false);
        // Without a length or chunks the server marks the reply "Connection: Close" and the body
        // lasts until the connection closes.
        std::ostream& out = response.send();
        if (head) {
            out.flush();
            return;
        }
        const int fd = prepareConnection(request);

        out << "retry: 2000\n\n";
        out.flush();
        if (!out.good()) return;

        for (;;) {
            if (lease && lease->kicked()) break;
            std::optional<std::string> text = sub->pop(kPingAfter);
            if (!text) break;  // closed and drained
            if (lease && lease->kicked()) break;
            if (peerGone(fd)) {
                apiLogger().debug("SSE client gone: the peer closed the connection");
                break;
            }
            if (text->empty())
                out << ":ping\n\n";
            else
                out << "data: " << *text << "\n\n";
            out.flush();
            if (!out.good()) break;
        }
    } catch (const Poco::Exception& e) {
        apiLogger().debug("SSE client gone: " + safeLogText(e.displayText()));
    } catch (const std::exception& e) {
        apiLogger().debug(std::string("SSE client gone: ") + safeLogText(e.what()));
    }
    // The lease ends before the guard unsubscribes (declared after it).
}

void ApiClientsHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "GET")) return;
    const ClientSnapshot snapshot =
        context_.clientRegistry ? context_.clientRegistry->snapshot() : ClientSnapshot{};
    sendJson(response, clientsJson(snapshot), HTTPResponse::HTTP_OK);
}

ApiClientDisconnectHandler::ApiClientDisconnectHandler(ServiceContext context, std::string id)
    : ContextHandler(std::move(context)), id_(std::move(id)) {}

void ApiClientDisconnectHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response) {
    if (!acceptMethod(request, response, "POST")) return;
    ClientEntry entry;
    const auto result = context_.clientRegistry ? context_.clientRegistry->disconnect(id_, &entry)
                                                : ClientRegistry::NoSuchClient;
    Poco::JSON::Object::Ptr reply = jsonObject();
    switch (result) {
        case ClientRegistry::Done:
            Poco::Logger::get("Clients").information("client " + safeLogText(entry.ip) + " (#" +
                                                     safeLogText(entry.id) + ") disconnected by " +
                                                     safeLogText(clientIp(request)));
            reply->set("ok", true);
            sendJson(response, reply, HTTPResponse::HTTP_OK);
            return;
        case ClientRegistry::LocalClient:
            reply->set("error", "the machine itself cannot be disconnected");
            sendJson(response, reply, HTTPResponse::HTTP_CONFLICT);
            return;
        default:
            reply->set("error", "no such client");
            sendJson(response, reply, HTTPResponse::HTTP_NOT_FOUND);
            return;
    }
}

}  // namespace lumastra
