// Sending requests to OBS and waiting for their responses.

#include "devices/ObsSwitcher.h"

#include "core/Logging.h"
#include "devices/WsMessageReader.h"

#include <Poco/Logger.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <sstream>

namespace lumastra {

namespace {

std::string compactJson(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

}  // namespace

// Sends without waiting and without a pending entry. True means the frame was written to the
// socket, not that OBS accepted the request.
bool ObsSwitcher::sendRaw(const std::string& id, const std::string& type,
                          const Poco::JSON::Object::Ptr& data) {
    Poco::JSON::Object::Ptr d = new Poco::JSON::Object;
    d->set("requestType", type);
    d->set("requestId", id);
    d->set("requestData", data ? data : Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    Poco::JSON::Object message;
    message.set("op", 6);
    message.set("d", d);
    // Serialized before the lock is taken, to keep the time under socketMutex short.
    const std::string text = compactJson(message);
    try {
        std::lock_guard lock(socketMutex);
        // The lock is held for the whole write, so frames of different threads never interleave.
        if (socket && isConnected()) {
            socket->sendFrame(text.data(), static_cast<int>(text.size()), WsMessageReader::kTextFrame);
            return true;
        }
    } catch (const Poco::Exception& e) {
        logger.warning("Error sending OBS request " + type + ": " + safeLogText(e.displayText()));
        return false;
    }
    logger.warning("Cannot send OBS request " + type + ": not connected to OBS");
    return false;
}

// With idOut the caller can wait for the response through pending and must erase the entry itself;
// without it nothing is registered.
bool ObsSwitcher::sendRequest(const std::string& type, const Poco::JSON::Object::Ptr& data,
                              std::string* idOut) {
    const std::string id = nextRequestId();
    if (idOut) {
        std::lock_guard lock(pendingMutex);
        // Registered before the send, because a fast response could otherwise arrive before its
        // entry exists.
        pending[id] = ObsPendingRequest{};
        *idOut = id;
    }
    if (!sendRaw(id, type, data)) {
        if (idOut) {
            std::lock_guard lock(pendingMutex);
            pending.erase(id);
        }
        return false;
    }
    return true;
}

// Runs exchange and publishes the outcome as the last error; success stores an empty text and so
// clears an earlier one.
bool ObsSwitcher::request(const std::string& type, const Poco::JSON::Object::Ptr& data,
                          std::chrono::milliseconds timeout) {
    std::string reason;
    const bool ok = exchange(type, data, timeout, reason);
    setLastError(reason);
    return ok;
}

// Blocks until the response or the time-out and leaves lastError() alone. It must not run on the
// thread that completes pending entries, which would then wait for itself.
bool ObsSwitcher::exchange(const std::string& type, const Poco::JSON::Object::Ptr& data,
                           std::chrono::milliseconds timeout, std::string& reason) {
    reason.clear();
    // Taken before the request leaves: an answer, or a clock moved, after the send counts.
    const auto deadline = now() + timeout;
    std::string id;
    if (!sendRequest(type, data, &id)) {
        reason = "not connected to OBS";
        return false;
    }
    ObsPendingRequest entry;
    bool present = false;
    bool finished = false;
    {
        std::unique_lock lock(pendingMutex);
        const auto isDone = [&] {
            const auto it = pending.find(id);
            // An entry that has vanished also ends the wait; it is reported below as a failure.
            return it == pending.end() || it->second.done;
        };
        // The time-out runs on the link's clock, in slices of at most 100 ms of the machine's.
        for (;;) {
            // Checked before the deadline, so a response that is already there counts even when
            // the time is up, and a zero time-out still looks once.
            finished = isDone();
            if (finished) break;
            const auto t = now();
            if (t >= deadline) break;
            // A time-out of 250 ms waits at most 100, 100 and 50 ms. Each round reads now() again,
            // so a clock moved past the deadline is noticed within a slice.
            pendingDone.wait_for(lock,
                                 std::min<Clock::duration>(deadline - t, std::chrono::milliseconds(100)));
        }
        if (const auto it = pending.find(id); it != pending.end()) {
            entry = it->second;
            present = true;
            // Erased under the same lock, on time-out too, so abandoned requests do not pile up in
            // pending.
            pending.erase(it);
        }
    }
    if (!finished || !present || !entry.done) {
        // A hung OBS keeps the connection open: the client thread checks at once that it answers.
        if (timeout.count() > 0) checkWanted = true;
        reason = "OBS did not answer " + type + " within " + std::to_string(timeout.count()) + " ms";
        return false;
    }
    if (entry.ok) return true;
    reason = entry.error.empty() ? "OBS refused " + type : entry.error;
    return false;
}

// Replaces the previous text; setRecording passes an empty one once OBS is in the wanted state.
void ObsSwitcher::setLastError(const std::string& text) {
    std::lock_guard lock(textMutex);
    lastErrorText = text;
}

}  // namespace lumastra
