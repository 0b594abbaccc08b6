#pragma once

// The web UI clients connected right now: one per open event stream. Every client gets a number
// that is never given twice; every change of the list is reported through the change callback
// (the service publishes it as the "clients" event); the operator may disconnect a remote client.

#include "core/LogThrottle.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumastra {

struct ClientEntry {
    std::string id;  // the client number in decimal
    std::string ip;
    bool local = false;
};

// The client list at one moment, in ascending client number.
struct ClientSnapshot {
    std::size_t count = 0;
    std::vector<ClientEntry> clients;
};

// {"clients":[{"id","ip","local"}...],"count"}; members in key order.
Poco::JSON::Object::Ptr clientsJson(const ClientSnapshot& snapshot);

class ClientRegistry;

// One client's registration, held by its event stream alone. Ending it reports the client gone.
class ClientLease {
public:
    ClientLease(std::shared_ptr<ClientRegistry> registry, std::string id,
                std::shared_ptr<std::atomic<bool>> kicked);
    ~ClientLease();
    ClientLease(const ClientLease&) = delete;
    ClientLease& operator=(const ClientLease&) = delete;

    const std::string& id() const { return id_; }
    // Set once the operator disconnected the client: the stream writes nothing more.
    bool kicked() const { return kicked_->load(); }

private:
    std::shared_ptr<ClientRegistry> registry_;
    std::string id_;
    std::shared_ptr<std::atomic<bool>> kicked_;
};

class ClientRegistry : public std::enable_shared_from_this<ClientRegistry> {
public:
    using ChangeCallback = std::function<void(const ClientSnapshot&)>;
    using CloseCallback = std::function<void()>;

    enum DisconnectResult { Done = 0, NoSuchClient = 1, LocalClient = 2 };

    // Must be owned through a shared handle from the start (the leases keep one). The clock is
    // that of the connected and left lines' throttles.
    explicit ClientRegistry(ChangeCallback onChange = {},
                            std::function<LogThrottle::Clock::time_point()> now = LogThrottle::Clock::now);
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;

    // Admits a client (always) and reports the change. closeCallback ends its stream.
    std::unique_ptr<ClientLease> connect(const std::string& ip, bool local, CloseCallback closeCallback);

    // id: 1 to 18 decimal digits naming a connected client. A remote one is removed, marked kicked
    // and its stream closed; `entry` then describes it (with the id text as given).
    DisconnectResult disconnect(const std::string& id, ClientEntry* entry = nullptr);

    ClientSnapshot snapshot() const;

private:
    friend class ClientLease;

    struct ClientRecord {
        std::string ip;
        bool local = false;
        CloseCallback close;
        std::shared_ptr<std::atomic<bool>> kicked;
    };
    using ClientMap = std::map<uint64_t, ClientRecord>;

    // The end of a lease; nothing when the client was disconnected already.
    void clientLeft(const std::string& id);
    // Calls the change callback; what it throws is dropped.
    void notifyChanged(const ClientSnapshot& snapshot);
    static ClientSnapshot makeClientSnapshot(const ClientMap& clients);

    const ChangeCallback onChange_;
    mutable std::mutex mutex_;
    ClientMap clients_;
    uint64_t lastNumber_ = 0;
    Poco::Logger& logger_;
    // Any page can open and close event streams at will: one line of each kind per window.
    LogThrottle connectedLog_;
    LogThrottle leftLog_;
};

}  // namespace lumastra
