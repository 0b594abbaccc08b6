#include "api/EventStreamApi.h"

#include "core/EventBus.h"
#include "core/Logging.h"
#include "web/ClientRegistry.h"
#include "web/HttpReplies.h"
#include "web/LoginGate.h"
#include "web/UiAuth.h"
#include "web/WorkerSocket.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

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

// The connection under the stream; none when the request does not come from the HTTP server's
// own connection.
Poco::Net::StreamSocket* connectionOf(Poco::Net::HTTPServerRequest& request) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return impl ? &impl->socket() : nullptr;
}

// Small events go out at once (no Nagle delay). The kernel holds at most kSendBuffer bytes (twice
// that with its bookkeeping) for a reader that lags: telemetry is small, and a reader that lags
// more has stopped. The send time-out bounds the header and the hint, written through the HTTP
// library, which waits once more after a partial send; the events go out through sendWithin.
// Gives the descriptor, for the events and for noticing a peer that has gone away.
int prepareConnection(Poco::Net::StreamSocket* socket, std::chrono::milliseconds stallAfter) {
    constexpr int kSendBuffer = 65536;
    if (!socket) return -1;
    try {
        socket->setNoDelay(true);
        socket->setSendBufferSize(kSendBuffer);
        socket->setSendTimeout(Poco::Timespan(std::chrono::microseconds(stallAfter).count()));
        return socket->impl()->sockfd();
    } catch (const Poco::Exception&) {
        return -1;
    }
}

// After a failed write: what the kernel still holds for the reader is dropped (a reset at the
// close instead of waiting for a reader that does not read), and every further write of the
// server's on this connection fails at once.
void abandonConnection(Poco::Net::StreamSocket* socket) {
    if (!socket) return;
    try {
        socket->setLinger(true, 0);
        socket->shutdown();
    } catch (const Poco::Exception&) {
        // Already reset or closed by the peer: nothing is left to drop.
    }
}

// Sends all of `bytes` within `limit`, or gives the reason why not: a reader that has stopped
// reading would otherwise hold the worker and the stream's slot for as long as it stays
// connected. The whole write has one deadline, however the kernel splits it.
std::string sendWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
    const int failed = sendAllWithin(fd, bytes, limit);
    if (failed == 0) return {};
    if (failed == ETIMEDOUT)
        return "not reading: a write did not complete within " + std::to_string(limit.count()) + " ms";
    return std::strerror(failed);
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

ApiEventStreamHandler::ApiEventStreamHandler(ServiceContext context, std::chrono::milliseconds stallAfter)
    : ContextHandler(std::move(context)), stallAfter_(stallAfter) {}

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

    // The stream lasts as long as the login it came in on: a logout or a password change ends it
    // at once, without a further event.
    const auto loginEnded = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<LoginWatch> login;
    if (!head) {
        login = watchLogin(request, [sub, loginEnded] {
            loginEnded->store(true);
            sub->close();
        });
        // The login ended between the gate and here.
        if (!login) return sendLoginRefusal(response, HTTPResponse::HTTP_UNAUTHORIZED, "login required");
    }

    std::unique_ptr<ClientLease> lease;
    if (context_.clientRegistry && !head) {
        const std::string ip = clientIp(request);
        const bool local = isLocalClient(request);
        // Registered after subscribing: the "clients" event that counts this client lands in its
        // own queue.
        lease = context_.clientRegistry->connect(ip, local, [sub] { sub->close(); });
    }
    const auto over = [&] { return (lease && lease->kicked()) || loginEnded->load(); };

    Poco::Net::StreamSocket* const connection = connectionOf(request);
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
        const int fd = prepareConnection(connection, stallAfter_);

        out << "retry: 2000\n\n";
        out.flush();
        if (!out.good()) return abandonConnection(connection);

        for (;;) {
            if (over()) break;
            std::optional<std::string> text = sub->pop(kPingAfter);
            if (!text) break;  // closed and drained
            if (over()) break;
            if (peerGone(fd)) {
                apiLogger().debug("SSE client gone: the peer closed the connection");
                break;
            }
            const std::string item = text->empty() ? std::string(":ping\n\n") : "data: " + *text + "\n\n";
            if (fd >= 0) {
                // Nothing waits in the library's buffer: the hint was flushed.
                const std::string failed = sendWithin(fd, item, stallAfter_);
                if (!failed.empty()) {
                    apiLogger().debug("SSE client gone: " + failed);
                    abandonConnection(connection);
                    break;
                }
            } else {
                out << item;
                out.flush();
                if (!out.good()) break;
            }
        }
    } catch (const Poco::Exception& e) {
        apiLogger().debug("SSE client gone: " + safeLogText(e.displayText()));
        abandonConnection(connection);
    } catch (const std::exception& e) {
        apiLogger().debug(std::string("SSE client gone: ") + safeLogText(e.what()));
        abandonConnection(connection);
    }
    // The lease ends before the login watch and the guard, which unsubscribes (declared after it).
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
