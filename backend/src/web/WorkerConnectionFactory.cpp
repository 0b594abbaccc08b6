#include "web/WorkerConnectionFactory.h"

#include "web/WaitingRoom.h"
#include "web/WorkerSocket.h"

#include <utility>

namespace lumastra {

namespace {

// Runs the HTTP connection, then hands the connection back to the waiting room when its next
// request is to be awaited there, or the rest of its reply is to be written there.
class HandBackConnection : public Poco::Net::TCPServerConnection {
public:
    HandBackConnection(const Poco::Net::StreamSocket& accepted, WorkerSocketImpl* workerSocket,
                       std::unique_ptr<Poco::Net::TCPServerConnection> http)
        : TCPServerConnection(accepted), workerSocket_(workerSocket), http_(std::move(http)) {}

    // Exceptions of the HTTP connection reach the TCP server, which handles them as for any
    // connection it runs itself.
    void run() override {
        try {
            http_->run();
        } catch (...) {
            handBack();
            throw;
        }
        handBack();
    }

private:
    void handBack() {
        const auto idle = workerSocket_->nextRequestInRoom();
        std::optional<HeldReply> rest = workerSocket_->takeHeldReply();
        // The HTTP connection, and with it the worker socket, goes first: from here on only
        // the accepted socket refers to the descriptor.
        http_.reset();
        auto* room = dynamic_cast<RoomSocketImpl*>(socket().impl());
        if (!room) return;
        if (rest)
            room->handBack(idle, std::move(*rest));
        else if (idle)
            room->handBack(*idle);
    }

    WorkerSocketImpl* workerSocket_;  // owned by the HTTP connection's socket
    std::unique_ptr<Poco::Net::TCPServerConnection> http_;
};

}  // namespace

WorkerConnectionFactory::WorkerConnectionFactory(const Poco::Net::HTTPServerParams::Ptr params,
                                                 Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory,
                                                 std::shared_ptr<const std::atomic<bool>> stopping,
                                                 std::chrono::steady_clock::duration keepWorkerWait,
                                                 RequestDeadline::Now deadlineClock)
    : httpFactory_(params, std::move(handlerFactory)),
      requestTimeout_(params->getTimeout()),
      timeoutLog_(std::make_shared<LogThrottle>()),
      stopping_(std::move(stopping)),
      keepWorkerWait_(keepWorkerWait),
      deadlineClock_(std::move(deadlineClock)) {}

WorkerConnectionFactory::~WorkerConnectionFactory() = default;

Poco::Net::TCPServerConnection* WorkerConnectionFactory::createConnection(
    const Poco::Net::StreamSocket& socket) {
    auto* workerSocket =
        new WorkerSocketImpl(socket, requestTimeout_, timeoutLog_, keepWorkerWait_, deadlineClock_);
    Poco::Net::StreamSocket served(workerSocket);
    std::unique_ptr<Poco::Net::TCPServerConnection> http(httpFactory_.createConnection(served));
    // The HTTP connection listens to the server-stopped event from here on. A stop whose event
    // went out before that has set the flag first: abort this connection like the event would,
    // or the stop's final join waits for whatever the client does next.
    if (stopping_ && stopping_->load()) workerSocket->abort();
    return new HandBackConnection(socket, workerSocket, std::move(http));
}

}  // namespace lumastra
