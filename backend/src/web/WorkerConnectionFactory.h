#pragma once

// Makes what a worker runs for each connection the waiting room hands it: the HTTP library's
// server connection over a WorkerSocketImpl, for as long as requests follow at once, and then
// the hand-back. When the next request is to be awaited in the waiting room, or the rest of a
// reply that the client has not taken yet is to be written there, handing the connection back
// is the worker's explicit last step, after the library has finished with it. The address's
// connection count travels with the connection (taken by the room at accept, given back when
// the connection ends anywhere).

#include "core/LogThrottle.h"
#include "web/RequestDeadline.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnectionFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace lumastra {

class WorkerConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    // How long a worker waits for the next request of its connection itself while workers are to
    // spare: the way through the waiting room for every request of a busy keep-alive client cuts
    // its throughput to a third.
    static constexpr std::chrono::milliseconds kKeepWorkerWait{10};

    // `deadlineClock`: the clock of the requests' deadlines.
    // `stopping` is the service's shutting-down flag (none: never set): a connection made once
    // it is set is aborted at once, since the stop's server-stopped event may have passed before
    // the connection could listen to it.
    WorkerConnectionFactory(const Poco::Net::HTTPServerParams::Ptr params,
                            Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory,
                            std::shared_ptr<const std::atomic<bool>> stopping = nullptr,
                            std::chrono::steady_clock::duration keepWorkerWait = kKeepWorkerWait,
                            RequestDeadline::Now deadlineClock = std::chrono::steady_clock::now);
    ~WorkerConnectionFactory() override;

    // Called by the TCP server on the worker thread that will run the connection.
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    Poco::Net::HTTPServerConnectionFactory httpFactory_;
    Poco::Timespan requestTimeout_;
    std::shared_ptr<LogThrottle> timeoutLog_;
    std::shared_ptr<const std::atomic<bool>> stopping_;
    std::chrono::steady_clock::duration keepWorkerWait_;
    RequestDeadline::Now deadlineClock_;
};

}  // namespace lumastra
