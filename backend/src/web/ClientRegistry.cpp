/*
 * Keeps a mutex-guarded map of connected clients and tells a listener about each change. connect
 * hands out a lease whose destructor removes the client, while disconnect removes a remote client
 * early and closes its stream. Both sides share an atomic kicked flag, so the lease can read it
 * without the lock. Changes copy a snapshot under the lock, then log and call back after releasing
 * it.
 */
#include "web/ClientRegistry.h"

#include "core/Logging.h"

#include <Poco/JSON/Array.h>

namespace lumastra {

namespace {

constexpr std::size_t kMaxIdDigits = 18;  // every such number fits 64 bits

// Accepts plain decimal digits only, so signs and spaces are refused. "42" builds up as 0, 4, 42;
// leading zeros pass, so "042" names the same client. On failure number may hold a partial value.
bool readClientNumber(const std::string& text, uint64_t& number) {
    if (text.empty() || text.size() > kMaxIdDigits) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

Poco::JSON::Object::Ptr clientsJson(const ClientSnapshot& snapshot) {
    Poco::JSON::Array::Ptr clients = new Poco::JSON::Array;
    for (const ClientEntry& entry : snapshot.clients) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        item->set("id", entry.id);
        item->set("ip", entry.ip);
        item->set("local", entry.local);
        clients->add(item);
    }
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("clients", clients);
    object->set("count", static_cast<Poco::UInt64>(snapshot.count));
    return object;
}

ClientLease::ClientLease(std::shared_ptr<ClientRegistry> registry, std::string id,
                         std::shared_ptr<std::atomic<bool>> kicked)
    : registry_(std::move(registry)), id_(std::move(id)), kicked_(std::move(kicked)) {}

ClientLease::~ClientLease() {
    // If disconnect already removed the client, its number is no longer in the map and this
    // changes nothing.
    if (registry_) registry_->clientLeft(id_);
}

ClientRegistry::ClientRegistry(ChangeCallback onChange, std::function<LogThrottle::Clock::time_point()> now)
    : onChange_(std::move(onChange)),
      logger_(Poco::Logger::get("Clients")),
      connectedLog_(std::chrono::seconds(10), now),
      leftLog_(std::chrono::seconds(10), now) {}

std::unique_ptr<ClientLease> ClientRegistry::connect(const std::string& ip, bool local,
                                                     CloseCallback closeCallback) {
    auto kicked = std::make_shared<std::atomic<bool>>(false);
    uint64_t number = 0;
    ClientSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        // Raised under the lock, so concurrent connects get distinct numbers; the first client is
        // 1.
        number = ++lastNumber_;
        clients_[number] = ClientRecord{ip, local, std::move(closeCallback), kicked};
        snapshot = makeClientSnapshot(clients_);
    }
    if (auto line = connectedLog_.admit("client connected: " + safeLogText(ip) + " (#" + std::to_string(number) +
                                        ", " + std::to_string(snapshot.count) + " open)"))
        logger_.information(*line);
    // The listener hears of the client before the caller holds its lease.
    notifyChanged(snapshot);
    return std::make_unique<ClientLease>(shared_from_this(), std::to_string(number), std::move(kicked));
}

ClientRegistry::DisconnectResult ClientRegistry::disconnect(const std::string& id, ClientEntry* entry) {
    uint64_t number = 0;
    if (!readClientNumber(id, number)) return NoSuchClient;
    ClientRecord record;
    ClientSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        auto it = clients_.find(number);
        if (it == clients_.end()) return NoSuchClient;
        // A local client is refused before anything is changed, so it stays listed and its stream
        // stays open.
        if (it->second.local) return LocalClient;
        // Moved out before the erase so that the close callback and the flag outlive the map entry
        // and can be used after the lock is released.
        record = std::move(it->second);
        clients_.erase(it);
        snapshot = makeClientSnapshot(clients_);
    }
    // Set before the stream is closed, so that a stream woken by the close already sees that it
    // was kicked.
    record.kicked->store(true);
    if (record.close) {
        try {
            // Runs without the lock: closing may end the lease, whose destructor enters clientLeft
            // and takes the same non-recursive mutex.
            record.close();
        } catch (...) {
            // The client is gone from the list either way.
        }
    }
    notifyChanged(snapshot);
    if (entry) *entry = ClientEntry{id, record.ip, record.local};
    return Done;
}

ClientSnapshot ClientRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return makeClientSnapshot(clients_);
}

void ClientRegistry::clientLeft(const std::string& id) {
    uint64_t number = 0;
    if (!readClientNumber(id, number)) return;
    std::string ip;
    ClientSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        auto it = clients_.find(number);
        if (it == clients_.end()) return;  // disconnected by the operator before its stream ended
        ip = it->second.ip;
        clients_.erase(it);
        snapshot = makeClientSnapshot(clients_);
    }
    if (auto line = leftLog_.admit("client left: " + safeLogText(ip) + " (#" + id + ", " +
                                   std::to_string(snapshot.count) + " open)"))
        logger_.information(*line);
    // Not tied to the log line: the throttle may hold that back, but the listener still gets the
    // new list.
    notifyChanged(snapshot);
}

void ClientRegistry::notifyChanged(const ClientSnapshot& snapshot) {
    if (!onChange_) return;
    try {
        onChange_(snapshot);
    } catch (...) {
        // The list has changed already; a failing listener must not undo or stop that.
    }
}

// Reads the map without locking, so callers pass clients_ only while holding mutex_. The result is
// a full copy, usable after the lock is gone.
ClientSnapshot ClientRegistry::makeClientSnapshot(const ClientMap& clients) {
    ClientSnapshot snapshot;
    snapshot.clients.reserve(clients.size());
    for (const auto& [number, record] : clients)
        snapshot.clients.push_back(ClientEntry{std::to_string(number), record.ip, record.local});
    snapshot.count = snapshot.clients.size();
    return snapshot;
}

}  // namespace lumastra
