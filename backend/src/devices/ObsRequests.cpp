// Sending requests to OBS and waiting for their responses.

#include "devices/ObsSwitcher.h"

#include "core/Logging.h"
#include "devices/WsMessageReader.h"

#include <Poco/Logger.h>
#include <Poco/Net/WebSocket.h>

#include <sstream>

namespace lumastra {

namespace {

std::string compactJson(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

}  // namespace

bool ObsSwitcher::sendRaw(const std::string& id, const std::string& type,
                          const Poco::JSON::Object::Ptr& data) {
    Poco::JSON::Object::Ptr d = new Poco::JSON::Object;
    d->set("requestType", type);
    d->set("requestId", id);
    d->set("requestData", data ? data : Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    Poco::JSON::Object message;
    message.set("op", 6);
    message.set("d", d);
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

bool ObsSwitcher::sendRequest(const std::string& type, const Poco::JSON::Object::Ptr& data,
                              std::string* idOut) {
    const std::string id = nextRequestId();
    if (idOut) {
        std::lock_guard lock(pendingMutex);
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

bool ObsSwitcher::request(const std::string& type, const Poco::JSON::Object::Ptr& data,
                          std::chrono::milliseconds timeout) {
    std::string reason;
    const bool ok = exchange(type, data, timeout, reason);
    setLastError(reason);
    return ok;
}

bool ObsSwitcher::exchange(const std::string& type, const Poco::JSON::Object::Ptr& data,
                           std::chrono::milliseconds timeout, std::string& reason) {
    reason.clear();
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
            return it == pending.end() || it->second.done;
        };
        if (timeout.count() <= 0) {
            finished = isDone();
        } else {
            finished = pendingDone.wait_until(lock, Clock::now() + timeout, isDone);
        }
        if (const auto it = pending.find(id); it != pending.end()) {
            entry = it->second;
            present = true;
            pending.erase(it);
        }
    }
    if (!finished || !present || !entry.done) {
        reason = "OBS did not answer " + type + " within " + std::to_string(timeout.count()) + " ms";
        return false;
    }
    if (entry.ok) return true;
    reason = entry.error.empty() ? "OBS refused " + type : entry.error;
    return false;
}

void ObsSwitcher::setLastError(const std::string& text) {
    std::lock_guard lock(textMutex);
    lastErrorText = text;
}

}  // namespace lumastra
