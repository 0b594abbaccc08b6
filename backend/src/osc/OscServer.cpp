#include "osc/OscServer.h"

#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "osc/OscAddressSpace.h"

#include <Poco/Net/NetException.h>
#include <Poco/Timespan.h>

#include <cstring>
#include <system_error>
#include <utility>

namespace lumastra {

namespace {

RemoteAccess::Clock::time_point steadyNow() {
    return RemoteAccess::Clock::now();
}

const std::string kAccessLabel = "OSC";

}  // namespace

OscServer::OscServer(std::shared_ptr<SettingsStore> settings, std::shared_ptr<DirectorEngine> director,
                     Options options)
    : infoAnswer_(oscInfoMessage()),
      settings_(std::move(settings)),
      director_(std::move(director)),
      remoteAccess_(options.now ? options.now : steadyNow, options.isThisComputer),
      logger_(Poco::Logger::get("OscServer")),
      throttle_(std::chrono::seconds(10), options.now ? options.now : steadyNow),
      now_(options.now ? options.now : steadyNow),
      scheduleNow_(options.scheduleNow ? options.scheduleNow : steadyNow),
      sleepUntil_(options.sleepUntil ? options.sleepUntil
                                     : [](Clock::time_point until) { std::this_thread::sleep_until(until); }),
      resolveTarget_(options.resolveTarget ? options.resolveTarget : [](const std::string& text) {
          return Poco::Net::SocketAddress(text);
      }) {}

OscServer::~OscServer() {
    stopUnderLifecycleLock();
}

void OscServer::shutdown() {
    stopUnderLifecycleLock();
}

void OscServer::stopUnderLifecycleLock() {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (running_ || receiveThread_.joinable() || feedbackThread_.joinable() || recordingThread_.joinable()) {
        stop();
    }
}

void OscServer::applySettings() {
    if (!settings_) return;
    // The settings are read under the lifecycle lock: two updates applied at once must not let
    // the older reading be put in force after the newer one.
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    const OscConfig config = settings_->osc();
    remoteAccess_.setRules(settings_->remoteAllow());
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        if (config.targets != targets_) {
            targets_ = config.targets;
            targetsChanged_ = true;
        }
    }
    if (running_ && (!config.enabled || config.port != port_)) stop();
    if (config.enabled && !running_) start(config.port);
}

void OscServer::start(uint16_t port) {
    std::unique_ptr<Poco::Net::DatagramSocket> socket;
    try {
        // Making the socket can fail too (no descriptor left): the same failure as a busy port.
        socket = std::make_unique<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress::IPv4);
        // Neither address nor port reuse: a second service on the same port must fail here
        // instead of quietly sharing the datagrams.
        socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), port), false, false);
        socket->setReceiveTimeout(
            Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(kReceiveTimeout).count()));
        socket->setReceiveBufferSize(kSocketReceiveBuffer);
        // Linux reports no ICMP port-unreachable on an unconnected UDP socket, so there is no
        // connection-reset reporting to switch off; the receive loop ignores it all the same.
    } catch (const Poco::Exception& e) {
        logger_.error("OSC: cannot listen on UDP " + std::to_string(port) + ": " +
                      safeLogText(e.displayText()));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = std::move(socket);
    }
    {
        // Every target is looked up again and every subscriber must subscribe again.
        std::lock_guard<std::mutex> lock(stateMutex_);
        feedbackTargets_.clear();
        targetsChanged_ = true;
        lastSent_.reset();
        stateSubscribers_.clear();
        meterSubscribers_.clear();
        pendingRefresh_.clear();
    }
    targetLookup_.reset();  // a lookup still running from before is forgotten
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        recordingQueue_.clear();
    }
    port_ = port;
    running_ = true;
    try {
        receiveThread_ = std::thread([this] { receiveLoop(); });
        feedbackThread_ = std::thread([this] { feedbackLoop(); });
        recordingThread_ = std::thread([this] { recordingLoop(); });
    } catch (...) {
        // A thread that cannot be made: leave nothing half-started, and let the caller know.
        stop();
        throw;
    }
    logger_.information("OSC listening on UDP " + std::to_string(port));
}

void OscServer::stop() {
    running_ = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        recordingQueue_.clear();
    }
    queueCondition_.notify_all();
    for (std::thread* thread : {&receiveThread_, &feedbackThread_, &recordingThread_}) {
        if (!thread->joinable()) continue;
        try {
            thread->join();
        } catch (const std::system_error& e) {
            logger_.warning("OSC: joining a thread failed: " + safeLogText(e.what()));
            // It sees the cleared flag and ends on its own; a joinable thread must not outlive this.
            thread->detach();
        }
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        if (socket_) socket_->close();
        socket_.reset();
    }
    // The receive thread is gone: the last change made over OSC is written now.
    if (savePending_) saveSettingsNow();
    lastSave_.reset();
    if (port_.exchange(0) != 0) logger_.information("OSC stopped");
}

void OscServer::receiveLoop() {
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    // Installed before this thread started and closed only after it was joined.
    Poco::Net::DatagramSocket& socket = *socket_;
    // A controller sends from one address: its address object and text are made when the sender
    // changes, not for every datagram.
    sockaddr_storage from{};
    sockaddr_storage lastFrom{};
    poco_socklen_t lastFromLength = 0;
    Poco::Net::SocketAddress sender;
    std::string senderHost;
    std::vector<OscMessage> messages;
    while (running_) {
        try {
            // Also after a quiet receive time-out: a change held back is written once its window ends.
            saveSettingsWhenDue();
            sockaddr* fromAddress = reinterpret_cast<sockaddr*>(&from);
            poco_socklen_t fromLength = sizeof from;
            poco_socklen_t* fromLengthPointer = &fromLength;
            const int n = socket.receiveFrom(buffer.data(), static_cast<int>(buffer.size()), &fromAddress,
                                             &fromLengthPointer);
            if (n <= 0) continue;
            if (fromLength != lastFromLength || std::memcmp(&from, &lastFrom, fromLength) != 0) {
                sender = Poco::Net::SocketAddress(fromAddress, fromLength);
                senderHost = sender.host().toString();
                lastFrom = from;
                lastFromLength = fromLength;
            }
            if (!remoteAccess_.isAllowed(senderHost, kAccessLabel)) continue;
            messages.clear();
            if (!parseOscPacket(buffer.data(), static_cast<std::size_t>(n), messages)) {
                throttledWarning("OSC: datagram from " + sender.toString() + " is not OSC");
                continue;
            }
            handleDatagram(messages, sender);
        } catch (const Poco::TimeoutException&) {
        } catch (const Poco::Net::ConnectionResetException&) {
        } catch (const Poco::Net::ConnectionRefusedException&) {
            // An ICMP port-unreachable from an earlier send: not an error of this receive.
        } catch (const std::exception& e) {
            throttledWarning("OSC: receive failed: " + safeExceptionText(e));
        } catch (...) {
            throttledWarning("OSC: receive failed: unknown exception");
        }
    }
}

void OscServer::throttledWarning(const std::string& text) {
    if (auto line = throttle_.admit(text)) logger_.warning(*line);
}

}  // namespace lumastra
