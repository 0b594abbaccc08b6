#pragma once

// The OSC control surface: one IPv4 UDP socket on which studio controllers send OSC 1.0
// messages, and from which the server answers queries and sends feedback. It listens only while
// the settings enable it. Three threads of its own while it runs: receive (admits, parses and
// dispatches every datagram), feedback and recording.
//
// Locks: lifecycleMutex_ before any other and only in applySettings, shutdown and the destructor
// (never in the three threads, so stop can join them while holding it); start and stop take
// stateMutex_, queueMutex_ and socketMutex_ one at a time.

#include "osc/OscCodec.h"
#include "osc/OscFeedback.h"
#include "osc/RemoteAccess.h"

#include "core/LogThrottle.h"

#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumastra {

class SettingsStore;
class DirectorEngine;
struct UiSwitchDef;
struct DirectorSnapshot;

enum class RecordingCommand { Start = 0, Stop = 1, Toggle = 2 };

class OscServer {
public:
    using Clock = std::chrono::steady_clock;

    // Seams with production defaults.
    struct Options {
        // The clock of the warning gate, the allow list and the subscriptions' expiry. Default:
        // the steady clock.
        std::function<Clock::time_point()> now;
        // The clock of the feedback schedule and the wait until a time on it; the wait may return
        // early (the loop then looks at whether it still runs and waits again). Default: the
        // steady clock and a plain sleep.
        std::function<Clock::time_point()> scheduleNow;
        std::function<void(Clock::time_point)> sleepUntil;
        // Whether an address is this computer's (the allow list always admits it). Default: the
        // interface list.
        std::function<bool(std::string_view)> isThisComputer;
        // Turns a feedback target text ("host:port") into an address; may block on a name lookup.
        // Default: the library's socket address, which asks DNS for a name.
        std::function<Poco::Net::SocketAddress(const std::string&)> resolveTarget;
    };

    OscServer(std::shared_ptr<SettingsStore> settings, std::shared_ptr<DirectorEngine> director,
              Options options = {});
    ~OscServer();
    OscServer(const OscServer&) = delete;
    OscServer& operator=(const OscServer&) = delete;

    // Brings the server into line with the settings: rules and targets, then stopped, started or
    // restarted. A port that cannot be bound is logged and left for the next call to retry.
    void applySettings();
    // Stops the server when anything still runs.
    void shutdown();

    // The one warning gate of the OSC server: one line per 10 s, whatever its text; the next line
    // written tells how many were held back.
    void throttledWarning(const std::string& text);

    // The port listened on; 0 while stopped.
    uint16_t port() const { return port_.load(); }
    bool isRunning() const { return running_.load(); }

    // What the receive loop hands the messages of an admitted datagram to, in order
    // (OscAddressSpace.cpp). Exceptions of the director and the settings store pass through to the
    // receive loop, and the rest of the datagram is dropped. A datagram gets one answer per query
    // address however often it asks, and another only when the answer changed since the last one
    // for it (the datagram itself switched the mode, say), so that no answer tells a state its
    // query did not see. The answers go out together once the datagram is handled, in wire order,
    // packed into as few datagrams as they fit: a forged sender must not turn one datagram into
    // many sent at someone else.
    void handleDatagram(const std::vector<OscMessage>& messages, const Poco::Net::SocketAddress& sender);
    // One message as a datagram of its own.
    void handleMessage(const OscMessage& message, const Poco::Net::SocketAddress& sender);

    // ---- Feedback (OscFeedback.cpp) ----
    // The state list: mode, pacing, the mode and pacing table, recording, the UI switches, then
    // name, tally, cued and speaking of every perspective.
    static std::vector<OscMessage> stateMessages(const DirectorSnapshot& snapshot);
    // One level message per perspective.
    static std::vector<OscMessage> meterMessages(const DirectorSnapshot& snapshot);
    // Packs the list into datagrams of at most 1400 bytes and sends them (sendDatagrams).
    void sendMessages(const Poco::Net::SocketAddress& to, const std::vector<OscMessage>& messages);
    void sendMessage(const Poco::Net::SocketAddress& to, OscMessage message);
    void sendPacked(const Poco::Net::SocketAddress& to, const std::vector<std::string>& datagrams);
    // One datagram for one recipient; both outlive the send.
    struct Outgoing {
        const Poco::Net::SocketAddress* to;
        const std::string* datagram;
    };
    // The one path by which the server sends anything: the datagrams in their order, in as few
    // system calls as the kernel takes them. One that cannot go is reported and the rest still go.
    // Without a socket (stopped) they are dropped.
    void sendDatagrams(const std::vector<Outgoing>& outgoing);
    // One pass of the feedback thread's loop body without the wait. The feedback thread runs it
    // every 50 ms; benchmarks call it directly.
    void feedbackCycle();

    // Settings changes made over OSC (mode, pacing, the UI switch) reach the settings file at most
    // once per window: the first change at once, those that follow within the window at its end;
    // the last is always written, at the latest when the server stops. A flood of changes in one
    // datagram writes the file once or twice, not once per message.
    static constexpr std::chrono::seconds kSaveWindow{1};
    // A datagram starts no further message once it has held the receive thread this long; the
    // rest of it is dropped with a warning. (A message already started may still wait for the
    // mixer, a take up to its 1 s.)
    static constexpr std::chrono::milliseconds kDatagramBudget{500};

    static constexpr std::size_t kReceiveBufferSize = 65536;
    static constexpr std::chrono::milliseconds kReceiveTimeout{250};
    // The socket's own buffer: room for a second of a busy controller's datagrams while a take
    // holds the receive thread (the kernel caps it at net.core.rmem_max).
    static constexpr int kSocketReceiveBuffer = 1 << 20;

private:
    // Addresses (OscAddressSpace.cpp).
    void dispatch(const OscMessage& message, const Poco::Net::SocketAddress& sender);
    // True when the answer is to go out: the datagram's first for its address, or one that differs
    // from the last one for it. Records it.
    bool freshAnswer(const OscMessage& message);
    // Adds the answer to those of the datagram being handled, unless it would repeat the last one.
    void answer(const OscMessage& message);
    void handleModeOrPacing(const OscMessage& message, bool isMode);
    // Mode or pacing from a message: in force at once, written by the settings window.
    void setModeOrPacing(const std::string& word, bool isMode);
    // The UI switch from a message: outside a save window written before it takes effect (and the
    // window opens); within one, in effect at once and written at the window's end.
    void setUiSwitch(const UiSwitchDef& def, bool value, const std::string& who);
    // The settings window (receive thread; stop, once it has been joined).
    bool saveWindowOpen() const;
    void settingsChanged();
    void saveSettingsWhenDue();
    void saveSettingsNow();
    void handleRecordAddress(const OscMessage& message);
    void handleUiAddress(const std::string& rest, const OscMessage& message,
                         const Poco::Net::SocketAddress& sender);
    void handlePerspectiveAddress(int n, const std::string& rest, const OscMessage& message);
    void handleCameraAddress(int n, const std::string& rest, const OscMessage& message);
    void queueRecording(RecordingCommand command);
    void carryOut(RecordingCommand command);

    // Subscriptions and targets (OscFeedback.cpp).
    void subscribe(const OscMessage& message, const Poco::Net::SocketAddress& sender,
                   OscSubscriptionKind kind);
    void unsubscribe(const OscMessage& message, const Poco::Net::SocketAddress& sender);
    struct ResolvedTargets {
        std::vector<Poco::Net::SocketAddress> addresses;
        std::vector<std::string> warnings;
    };
    // A target list being looked up away from the feedback thread: a lookup that hangs must not
    // hold the cycle. Shared with the lookup thread, which may outlive a stop.
    struct TargetLookup {
        std::mutex mutex;
        bool done = false;
        ResolvedTargets result;
    };
    static ResolvedTargets lookUpTargets(
        const std::vector<std::string>& texts,
        const std::function<Poco::Net::SocketAddress(const std::string&)>& resolve);
    void resolveFeedbackTargets(const std::vector<std::string>& texts);
    void collectTargetLookup();
    void applyResolvedTargets(const ResolvedTargets& resolved);

    void start(uint16_t port);
    void stop();
    void stopUnderLifecycleLock();
    void receiveLoop();
    void feedbackLoop();
    void recordingLoop();

    // The answer to "/info" never changes.
    const OscMessage infoAnswer_;
    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<DirectorEngine> director_;
    RemoteAccess remoteAccess_;
    Poco::Logger& logger_;
    std::mutex lifecycleMutex_;
    std::unique_ptr<Poco::Net::DatagramSocket> socket_;
    std::mutex socketMutex_;
    std::vector<mmsghdr> sendHeaders_;  // socketMutex_: reused by every send
    std::vector<iovec> sendVectors_;    // socketMutex_
    std::atomic<bool> running_{false};
    std::atomic<uint16_t> port_{0};
    std::thread receiveThread_;
    std::thread feedbackThread_;
    std::thread recordingThread_;
    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<RecordingCommand> recordingQueue_;
    // For the datagram being handled (receive thread only): the last answer per query address, and
    // the answers to send once it is handled.
    std::vector<OscMessage> sentAnswers_;
    std::vector<OscMessage> pendingAnswers_;
    // When the settings file was last written for an OSC change, and whether a change waits for
    // the window's end (receive thread; stop, once it has been joined).
    std::optional<Clock::time_point> lastSave_;
    bool savePending_ = false;
    std::mutex stateMutex_;
    std::vector<std::string> targets_;
    bool targetsChanged_ = false;
    std::vector<Poco::Net::SocketAddress> feedbackTargets_;
    std::map<std::string, OscSubscriber> stateSubscribers_;
    std::map<std::string, OscSubscriber> meterSubscribers_;
    // Who gets the whole state list in the next cycle: once each, however often it was asked for.
    std::set<Poco::Net::SocketAddress> pendingRefresh_;
    // The state list as last sent; shared with the cycle that made it, which packs it after the lock.
    std::shared_ptr<const std::vector<OscMessage>> lastSent_;
    LogThrottle throttle_;
    const std::function<Clock::time_point()> now_;
    const std::function<Clock::time_point()> scheduleNow_;
    const std::function<void(Clock::time_point)> sleepUntil_;
    const std::function<Poco::Net::SocketAddress(const std::string&)> resolveTarget_;
    std::shared_ptr<TargetLookup> targetLookup_;  // feedback thread only (and start, before it exists)
};

}  // namespace lumastra
