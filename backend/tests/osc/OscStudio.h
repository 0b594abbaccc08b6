#pragma once

// A running OSC server in front of a director with a fake mixer, and controllers that talk to it
// over real UDP sockets on 127.0.0.1.

#include "osc/OscServer.h"

#include "fakes/DirectorHarness.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/PeerListeners.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumastra::test {

// One message as "address tags values", e.g. "/mode s auto", "/record i 1", "/x f -160"; `between`
// stands between a tag and its value.
inline std::string describeOsc(const OscMessage& m, const char* between = " ") {
    std::ostringstream out;
    out << m.address;
    for (const auto& a : m.arguments) {
        switch (a.kind) {
            case OscArgumentKind::Int:
                out << " i" << between << a.intValue;
                break;
            case OscArgumentKind::Float:
                out << " f" << between << a.floatValue;
                break;
            case OscArgumentKind::String:
                out << " s" << between << a.text;
                break;
            case OscArgumentKind::True:
                out << " T";
                break;
            case OscArgumentKind::False:
                out << " F";
                break;
        }
    }
    return out.str();
}

inline OscArgument oscTrue() {
    OscArgument a;
    a.kind = OscArgumentKind::True;
    return a;
}
inline OscArgument oscFalse() {
    OscArgument a;
    a.kind = OscArgumentKind::False;
    return a;
}

// A controller: a UDP socket of its own on 127.0.0.1 that sends to the server and reads what
// comes back.
class OscController {
public:
    explicit OscController(uint16_t serverPort) : server_("127.0.0.1", serverPort) {
        socket_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        socket_.setReceiveTimeout(Poco::Timespan(0, 20000));
    }
    uint16_t port() const { return socket_.address().port(); }
    // Talks to the server on another port from now on (it was restarted there).
    void setServerPort(uint16_t serverPort) { server_ = Poco::Net::SocketAddress("127.0.0.1", serverPort); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    void sendRaw(const std::string& bytes) {
        socket_.sendTo(bytes.data(), static_cast<int>(bytes.size()), server_);
    }
    void send(const OscMessage& message) { sendRaw(encodeOscMessage(message)); }
    void send(const std::string& address, std::vector<OscArgument> arguments = {}) {
        send(OscMessage{address, std::move(arguments)});
    }

    // Every datagram that arrives within the time (the wait ends early once `until` holds).
    std::vector<std::string> datagrams(
        std::chrono::milliseconds wait,
        const std::function<bool(const std::vector<std::string>&)>& until = nullptr) {
        std::vector<std::string> got;
        const auto end = std::chrono::steady_clock::now() + wait;
        std::vector<char> buffer(65536);
        while (std::chrono::steady_clock::now() < end) {
            try {
                Poco::Net::SocketAddress from;
                const int n = socket_.receiveFrom(buffer.data(), static_cast<int>(buffer.size()), from);
                got.emplace_back(buffer.data(), static_cast<std::size_t>(n));
                if (until && until(got)) break;
            } catch (const Poco::TimeoutException&) {
            }
        }
        return got;
    }
    // The messages of the datagrams that arrive until at least n messages came or the wait ended.
    std::vector<std::string> messages(std::size_t n,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(30000)) {
        std::vector<std::string> out;
        datagrams(wait, [&](const std::vector<std::string>& got) {
            out = describeAll(got);
            return out.size() >= n;
        });
        return out;
    }
    static std::vector<std::string> describeAll(const std::vector<std::string>& datagrams) {
        std::vector<std::string> out;
        for (const auto& d : datagrams) {
            std::vector<OscMessage> parsed;
            if (!parseOscPacket(reinterpret_cast<const uint8_t*>(d.data()), d.size(), parsed)) {
                out.push_back("<not OSC>");
                continue;
            }
            for (const auto& m : parsed)
                out.push_back(describeOsc(m));
        }
        return out;
    }
    // Reads and forgets whatever arrived so far.
    void drain() { datagrams(std::chrono::milliseconds(60)); }
    // Asks "/info" and returns the messages that arrived before its answer: the server sends to
    // this controller in order, so the answer closes everything it sent before, and it proves that
    // the server handled what this controller sent before. Ends with "<no answer>" when none came.
    std::vector<std::string> beforeAnswer(std::chrono::milliseconds wait = std::chrono::milliseconds(30000)) {
        send("/info");
        std::vector<std::string> out;
        bool answered = false;
        datagrams(wait, [&](const std::vector<std::string>& got) {
            const auto messages = describeAll({got.back()});
            answered = !messages.empty() && messages.front().rfind("/info ", 0) == 0;
            if (!answered) out.insert(out.end(), messages.begin(), messages.end());
            return answered;
        });
        if (!answered) out.push_back("<no answer>");
        return out;
    }

private:
    Poco::Net::DatagramSocket socket_{Poco::Net::SocketAddress::IPv4};
    Poco::Net::SocketAddress server_;
};

// The director of a small studio with a connected fake mixer, and the OSC server in front of it.
struct OscStudio {
    static std::string studioSettings(const std::string& extra = "") {
        return R"({"dhd": {"enabled": false, "host": "127.0.0.1"},
  "brightsign": {"enabled": false, "ip": "127.0.0.1"},
  "director": {"mode": "manual", "pacing": "normal"},)" +
               extra + R"(
  "channels": [
    {"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetInput": 4, "targetScene": "Studio Wide"},
    {"id": "host", "name": "Host", "dhdFaderId": 1, "targetInput": 2, "targetScene": "Cam Host"},
    {"id": "guest", "name": "Guest", "dhdFaderId": 2, "targetInput": 3, "targetScene": "Cam Guest"}]})";
    }

    // With `handCycles` the feedback schedule's clock stands still: a cycle runs only when cycle()
    // moves it.
    explicit OscStudio(const std::string& settings = studioSettings(),
                       std::shared_ptr<FakeSwitcher> mixerToUse = std::make_shared<FakeSwitcher>(),
                       std::function<Poco::Net::SocketAddress(const std::string&)> resolve = nullptr,
                       bool handCycles = false)
        : h(settings), mixer(std::move(mixerToUse)), handCycles_(handCycles) {
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        h.engine->setSwitcher(mixer);
        h.step();
        mixer->clearCalls();
        OscServer::Options options;
        options.now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
                   std::chrono::milliseconds(skewMs.load());
        };
        options.resolveTarget = std::move(resolve);
        if (handCycles) {
            options.scheduleNow = [this] { return schedule.now(); };
            options.sleepUntil = [this](std::chrono::steady_clock::time_point until) {
                schedule.sleepUntil(until);
            };
        }
        // The director is the harness's; the server only borrows it.
        director = std::shared_ptr<DirectorEngine>(h.engine.get(), [](DirectorEngine*) {});
        server = std::make_shared<OscServer>(h.store, director, options);
        configure(R"({"osc": {"enabled": true, "port": )" + std::to_string(freeUdpPort()) + "}}");
    }
    ~OscStudio() { server->shutdown(); }

    void configure(const std::string& update) {
        if (!h.store->applyUpdate(update)) throw std::runtime_error("refused settings update: " + update);
        server->applySettings();
        if (!server->isRunning()) throw std::runtime_error("the OSC server did not start: " + log.dump());
        // A started feedback thread runs its first cycle at once: done before the test goes on.
        if (handCycles_ && !schedule.settled())
            throw std::runtime_error("the feedback thread did not come to wait for its next cycle");
    }
    uint16_t port() const { return server->port(); }
    // One whole feedback cycle, run after this call began (hand-driven cycles only): waits until the
    // feedback thread waits for its next time, moves the clock there, and waits until it ran the
    // cycle and waits for the one after. False when the thread did not get there.
    bool cycle() { return schedule.cycle(); }
    // Opens the warning gate's window again, so that the next warning is written, and forgets the
    // lines captured so far.
    void nextWarningWindow() {
        skewMs += 10000;
        log.clear();
    }
    // Waits until a warning line that begins with the text was written.
    bool waitForWarning(const std::string& text) {
        return waitUntil([&] { return log.countStartingWith(text) > 0; });
    }

    // The feedback schedule's clock when the test drives the cycles by hand.
    class HandSchedule {
    public:
        using TimePoint = std::chrono::steady_clock::time_point;
        TimePoint now() {
            std::lock_guard<std::mutex> lock(mutex_);
            return now_;
        }
        // Returns once the clock reached `until`, or after a short slice (the loop then looks at
        // whether it still runs, so that a stop never waits for the test).
        void sleepUntil(TimePoint until) {
            std::unique_lock<std::mutex> lock(mutex_);
            waitingFor_ = until;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return now_ >= until; });
            waitingFor_.reset();
        }
        // Waits until the feedback thread waits for its next time.
        bool settled() {
            std::unique_lock<std::mutex> lock(mutex_);
            return changed_.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return waitingFor_ && *waitingFor_ > now_; });
        }
        bool cycle() {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto waiting = [&] { return waitingFor_ && *waitingFor_ > now_; };
            if (!changed_.wait_for(lock, std::chrono::seconds(60), waiting)) return false;
            const TimePoint next = *waitingFor_;
            now_ = next;
            changed_.notify_all();
            return changed_.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return waitingFor_ && *waitingFor_ > next; });
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        TimePoint now_{std::chrono::hours(2)};
        std::optional<TimePoint> waitingFor_;
    };

    LogCapture log{"OscServer"};
    HandSchedule schedule;
    DirectorHarness h;
    std::shared_ptr<FakeSwitcher> mixer;
    std::atomic<int64_t> skewMs{0};
    std::shared_ptr<DirectorEngine> director;
    std::shared_ptr<OscServer> server;

private:
    const bool handCycles_;
};

}  // namespace lumastra::test
