// The client thread: connecting and identifying, the receive loop with its refresh of what is not
// yet known, the events and responses mirrored into the members, the end of a connection.

#include "core/JsonParse.h"
#include "devices/ObsSwitcher.h"

#include "core/Logging.h"
#include "devices/AbortableSocket.h"
#include "devices/ObsJson.h"
#include "devices/WsMessageReader.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <sstream>
#include <stdexcept>

namespace lumastra {

namespace {

constexpr std::size_t kFrameBufferSize = 1024 * 1024;
constexpr std::uint64_t kMaxMessageSize = 8 * 1024 * 1024;
// General, Scenes, Inputs, Transitions, Outputs, Ui and InputVolumeMeters.
constexpr int kEventSubscriptions = 66653;
constexpr int kStudioModeNotActive = 506;
constexpr int kAuthenticationFailed = 4009;  // the close code for a wrong password
const char* const kConnectionLost = "the connection to OBS was lost";
constexpr std::string_view kLivenessPing = "lumastra";

Poco::Timespan span(std::chrono::milliseconds ms) {
    return Poco::Timespan(ms.count() * 1000);
}

// OBS ended an attempt with a close frame: its text, as the link's last error, tells the operator
// what to fix.
class ObsClosedAttempt : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The end of an attempt that found no message where one was due: a close frame names its reason.
[[noreturn]] void throwNoMessage(const WsMessageReader& reader, const char* withoutClose) {
    const int code = reader.closeCode();
    if (code == kAuthenticationFailed) throw ObsClosedAttempt("OBS refused the password (4009)");
    if (code != 0) {
        std::string text = "OBS closed the connection (" + std::to_string(code);
        if (!reader.closeReason().empty()) text += ": " + reader.closeReason();
        throw ObsClosedAttempt(text + ")");
    }
    throw Poco::Exception(withoutClose);
}

}  // namespace

// What one connection owns until it is established; the WebSocket then moves into `socket`.
struct ObsSwitcher::Connection {
    AbortableAttemptSocketImpl* impl = nullptr;  // owned by the stream socket and then the WebSocket
    std::unique_ptr<Poco::Net::WebSocket> ws;
};

bool ObsSwitcher::start() {
    std::lock_guard lock(lifecycleMutex);
    if (running.load()) return true;
    if (clientThread.joinable()) clientThread.join();
    running = true;
    linkState = 1;
    try {
        clientThread = std::thread([this] { clientLoop(); });
    } catch (...) {
        running = false;
        linkState = 0;
        throw;
    }
    return true;
}

void ObsSwitcher::stop() {
    std::lock_guard lock(lifecycleMutex);
    running = false;
    failAllPending("disconnected");
    {
        std::lock_guard socketLock(socketMutex);
        if (socket) {
            try {
                socket->shutdown(Poco::Net::WebSocket::WS_NORMAL_CLOSE);
            } catch (const Poco::Exception& e) {
                logger.warning("Error shutting down OBS WebSocket: " + safeLogText(e.displayText()));
            } catch (...) {
            }
        }
    }
    if (clientThread.joinable()) {
        try {
            if (clientThread.get_id() == std::this_thread::get_id()) {
                clientThread.detach();  // never join oneself; the loop ends on its own
            } else {
                clientThread.join();
            }
        } catch (...) {
        }
    }
    {
        std::lock_guard socketLock(socketMutex);
        socket.reset();
    }
    linkState = 0;
}

void ObsSwitcher::clientLoop() {
    while (running.load()) {
        try {
            runSession();
            return;
        } catch (const Poco::Exception& e) {
            logger.error("OBS client loop failed: " + safeLogText(e.displayText()));
        } catch (const std::exception& e) {
            logger.error("OBS client loop failed: " + safeLogText(e.what()));
        } catch (...) {
            logger.error("OBS client loop failed: unknown exception");
        }
        {
            std::lock_guard lock(socketMutex);
            if (socket) {
                try {
                    socket->close();
                } catch (...) {
                }
                socket.reset();
            }
        }
        linkState = 3;
        pause();
    }
}

void ObsSwitcher::pause() {
    // In slices of at most 100 ms, so that a stop ends it at once; the length runs on the clock.
    const auto end = now() + timing.reconnectPause;
    while (running.load()) {
        const auto t = now();
        if (t >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - t, std::chrono::milliseconds(100)));
    }
}

void ObsSwitcher::setLastConnectError(const std::string& text) {
    std::lock_guard lock(textMutex);
    lastConnectErrorText = text;
}

std::unique_ptr<ObsSwitcher::Connection> ObsSwitcher::connect() {
    auto connection = std::make_unique<Connection>();
    connection->impl = new AbortableAttemptSocketImpl(&running, timing.clock);
    Poco::Net::HTTPClientSession session{Poco::Net::StreamSocket(connection->impl)};
    session.setHost(host);
    session.setPort(port);
    session.setTimeout(span(timing.sessionTimeout), span(timing.sessionTimeout), span(timing.sessionTimeout));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    // Name resolution inside the session cannot be cut short; an address in the settings avoids it.
    connection->ws = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    auto& ws = *connection->ws;
    ws.setReceiveTimeout(span(timing.quietInterval));

    WsMessageReader reader(kFrameBufferSize, kMaxMessageSize);
    std::string text;
    if (!reader.receiveMessage(ws, text)) throwNoMessage(reader, "OBS: Empty Hello frame");
    const auto hello = parseJsonObject(text);
    if (obsjson::integer(hello, "op", -1) != 0) throw Poco::Exception("OBS: Invalid Hello");
    const auto helloData = obsjson::object(hello, "d");
    if (!helloData) throw Poco::Exception("OBS: Hello missing 'd'");

    Poco::JSON::Object::Ptr identifyData = new Poco::JSON::Object;
    identifyData->set("rpcVersion", obsjson::integer(helloData, "rpcVersion", 1));
    identifyData->set("eventSubscriptions", kEventSubscriptions);
    if (const auto auth = obsjson::object(helloData, "authentication")) {
        identifyData->set("authentication", obsAuthString(password, obsjson::text(auth, "salt"),
                                                          obsjson::text(auth, "challenge")));
    }
    Poco::JSON::Object identify;
    identify.set("op", 1);
    identify.set("d", identifyData);
    std::ostringstream out;
    identify.stringify(out);
    const std::string identifyText = out.str();
    ws.sendFrame(identifyText.data(), static_cast<int>(identifyText.size()), WsMessageReader::kTextFrame);

    if (!reader.receiveMessage(ws, text)) throwNoMessage(reader, "OBS: Empty Identified frame");
    if (obsjson::integer(parseJsonObject(text), "op", -1) != 2) {
        throw Poco::Exception("OBS: Failed to identify (wrong password?)");
    }
    return connection;
}

void ObsSwitcher::runSession() {
    while (running.load()) {
        std::unique_ptr<Connection> connection;
        try {
            connection = connect();
        } catch (const AttemptAborted&) {
            // The stop: nothing to report.
        } catch (const Poco::Net::NetException& e) {
            setLastConnectError(e.displayText());
            warnThrottled("OBS connect failed: " + safeLogText(e.displayText()));
        } catch (const Poco::Exception& e) {
            setLastConnectError(e.displayText());
            warnThrottled("Poco exception in OBS connect: " + safeLogText(e.displayText()));
        } catch (const ObsClosedAttempt& e) {
            setLastConnectError(e.what());
            warnThrottled("OBS connect failed: " + safeLogText(e.what()));
        } catch (const std::exception& e) {
            setLastConnectError(e.what());
            warnThrottled(std::string("Standard exception in OBS connect: ") + safeLogText(e.what()));
        }
        if (!connection) {
            if (linkState.load() != 2) pause();
            continue;
        }

        // Established.
        {
            std::lock_guard lock(socketMutex);
            socket = std::move(connection->ws);
        }
        // The socket stays abortable: a stop also ends a wait inside a frame at once.
        sceneListKnown = false;
        {
            std::lock_guard lock(textMutex);
            programSceneName.clear();
            previewSceneName.clear();
        }
        programKnown = false;
        previewKnown = false;
        recording = false;
        recordKnown = false;
        inputListKnown = false;
        clearAudioModel();
        // The old reason goes before the new connection shows: whoever sees it sees no stale error.
        setLastConnectError("");
        ++generation;
        linkState = 2;
        warnTimes.clear();
        logger.information("Connected to OBS Studio at " + host + ":" + std::to_string(port));
        for (const char* type : {"GetSceneList", "GetCurrentProgramScene", "GetCurrentPreviewScene",
                                 "GetRecordStatus", "GetInputList", "GetSpecialInputs"}) {
            sendRequest(type, nullptr);
        }

        receiveLoop(*connection);
        endConnection();
    }
}

void ObsSwitcher::receiveLoop(Connection&) {
    {
        // Poco 1.11 leaves the stream corrupt when a receive time-out fires after a frame header
        // was read. The loop therefore waits for its quiet interval with poll() before each frame,
        // and the socket's own time-out is longer: it fires only inside a frame, as a stalled peer.
        std::lock_guard lock(socketMutex);
        if (socket) socket->setReceiveTimeout(span(timing.stallTimeout));
    }
    WsMessageReader reader(kFrameBufferSize, kMaxMessageSize, span(timing.quietInterval), timing.clock,
                           [this] { return !running.load() || checkWanted.load(); });
    std::string text;
    int refreshCount = 0;
    auto due = now() + timing.refreshUnit;
    receipts = 0;
    lastReceipt = now();
    checkReceipts.reset();
    checkWanted = false;
    bool closed = false;
    while (running.load() && !closed) {
        const auto refreshDue = refreshMissing(refreshCount, due);
        if (!checkLiveness()) break;
        reader.waitUntil(nextLook(refreshDue));
        Poco::Net::WebSocket* ws = nullptr;
        {
            std::lock_guard lock(socketMutex);
            ws = socket.get();
        }
        if (!ws) break;
        try {
            const int result = reader.receive(*ws, text);
            if (result != WsMessageReader::Closed) {
                // Any message shows OBS alive, however late the answer it was waited for.
                ++receipts;
                lastReceipt = now();
            }
            switch (result) {
                case WsMessageReader::Closed:
                    closed = true;
                    break;
                case WsMessageReader::Pong:
                    break;  // counted above: OBS is there
                case WsMessageReader::Ping: {
                    std::lock_guard lock(socketMutex);
                    if (socket) {
                        socket->sendFrame(text.data(), static_cast<int>(text.size()),
                                          WsMessageReader::kPongFrame);
                    }
                    break;
                }
                default:
                    handleMessage(text);
                    break;
            }
        } catch (const AttemptAborted&) {
            // The stop, inside a frame: nothing to report.
            closed = true;
        } catch (const Poco::TimeoutException&) {
            // A quiet interval: look at the stop flag and the timers, then go on.
        } catch (const Poco::Net::NetException& e) {
            logger.warning("OBS receive error: " + safeLogText(e.displayText()));
            closed = true;
        } catch (const Poco::Exception& e) {
            logger.warning("Poco error in OBS receive: " + safeLogText(e.displayText()));
            closed = true;
        }
    }
}

bool ObsSwitcher::somethingToRead() {
    std::lock_guard lock(socketMutex);
    if (!socket) return false;
    try {
        return socket->available() > 0 ||
               socket->poll(Poco::Timespan(0),
                            Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
    } catch (const Poco::Exception&) {
        return true;  // the read that follows finds out what is wrong
    }
}

bool ObsSwitcher::checkLiveness() {
    const auto t = now();
    // Taken in any case: an unanswered request while a check is under way adds nothing to it.
    const bool wanted = checkWanted.exchange(false);
    if (checkReceipts) {
        if (receipts > *checkReceipts) {
            checkReceipts.reset();
        } else if (t - checkSentAt >= timing.livenessWait && !somethingToRead()) {
            // (Bytes that came while this thread was held from running are read first.)
            const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(t - lastReceipt);
            logger.warning("OBS sent nothing for " + std::to_string(silent.count()) +
                           " ms and did not answer a check: the connection is taken as lost");
            return false;
        }
    }
    if (!checkReceipts && (wanted || t - lastReceipt >= timing.livenessQuiet)) {
        // OBS answers this request in every state; what it says does not matter, only that
        // something arrives.
        sendRequest("GetVersion", nullptr);
        // A ping too: OBS's network thread answers it even while its requests wait for a busy
        // program thread, so a slow OBS is not taken for a lost one.
        {
            std::lock_guard lock(socketMutex);
            if (socket) {
                try {
                    socket->sendFrame(kLivenessPing.data(), static_cast<int>(kLivenessPing.size()),
                                      WsMessageReader::kPingFrame);
                } catch (const Poco::Exception&) {
                    // The receive side sees a broken connection for itself.
                }
            }
        }
        checkReceipts = receipts;
        checkSentAt = t;
    }
    return true;
}

ObsSwitcher::Clock::time_point ObsSwitcher::nextLook(std::optional<Clock::time_point> refreshDue) const {
    // A time, not a length: a clock that moves between here and the wait shortens the wait.
    const auto t = now();
    auto at = t + timing.quietInterval;
    // Each timer acts whenever it is due, so one that fell due while this thread was held from
    // running (or since the refresh looked) is looked at now, not a quiet interval later.
    if (refreshDue) at = std::min(at, std::max(*refreshDue, t));
    const auto liveness =
        checkReceipts ? checkSentAt + timing.livenessWait : lastReceipt + timing.livenessQuiet;
    return std::min(at, std::max(liveness, t));
}

std::optional<ObsSwitcher::Clock::time_point> ObsSwitcher::refreshMissing(int& refreshCount,
                                                                          Clock::time_point& due) {
    if (sceneListKnown.load() && !sceneListStale && programKnown.load() && previewKnown.load() &&
        recordKnown.load() && inputListKnown.load() && !inputListStale && !inputsMissingState()) {
        return std::nullopt;
    }
    const auto t = now();
    if (t < due) return due;
    if (!sceneListKnown.load() || sceneListStale) sendRequest("GetSceneList", nullptr);
    sceneListStale = false;
    if (!programKnown.load()) sendRequest("GetCurrentProgramScene", nullptr);
    if (!previewKnown.load()) sendRequest("GetCurrentPreviewScene", nullptr);
    if (!recordKnown.load()) sendRequest("GetRecordStatus", nullptr);
    if (!inputListKnown.load()) {
        sendRequest("GetInputList", nullptr);
        sendRequest("GetSpecialInputs", nullptr);
    } else if (inputListStale) {
        sendRequest("GetInputList", nullptr);
    } else {
        requeryMissingInputStates();
    }
    inputListStale = false;
    static constexpr int kGaps[] = {1, 2, 4, 8};
    const int units = refreshCount < 4 ? kGaps[refreshCount] : 10;
    due = t + timing.refreshUnit * units;
    ++refreshCount;
    return due;
}

void ObsSwitcher::endConnection() {
    {
        std::lock_guard lock(socketMutex);
        if (socket) {
            try {
                socket->close();
            } catch (...) {
            }
            socket.reset();
        }
    }
    // The reason first: a waiter woken by the failure, or a reader that sees the link down, finds it.
    setLastConnectError(kConnectionLost);
    linkState = 0;
    failAllPending(kConnectionLost);
    pause();
}

void ObsSwitcher::handleMessage(const std::string& text) {
    if (text.empty()) return;
    try {
        const auto message = parseJsonObject(text);
        const auto op = obsjson::integer(message, "op", -1);
        const auto d = obsjson::object(message, "d");
        if (!d) return;
        if (op == 5) {
            const auto data = obsjson::object(d, "eventData");
            if (data) handleEvent(obsjson::text(d, "eventType"), data);
        } else if (op == 7) {
            handleResponse(d);
        }
    } catch (const Poco::Exception& e) {
        logger.warning("Error parsing OBS frame: " + safeLogText(e.displayText()));
    } catch (const std::exception& e) {
        logger.warning(std::string("Error parsing OBS frame: ") + safeLogText(e.what()));
    } catch (...) {
    }
}

void ObsSwitcher::handleEvent(const std::string& type, const Poco::JSON::Object::Ptr& data) {
    if (type == "InputVolumeMeters") {
        if (const auto list = obsjson::array(data, "inputs")) applyInputVolumeMeters(list);
    } else if (type == "CurrentProgramSceneChanged") {
        const auto name = obsjson::text(data, "sceneName");
        {
            std::lock_guard lock(textMutex);
            programSceneName = name;
        }
        programKnown = true;
        logger.information("OBS Event CurrentProgramSceneChanged: " + safeLogText(name));
    } else if (type == "CurrentPreviewSceneChanged") {
        const auto name = obsjson::text(data, "sceneName");
        {
            std::lock_guard lock(textMutex);
            previewSceneName = name;
        }
        previewKnown = true;
        logger.information("OBS Event CurrentPreviewSceneChanged: " + safeLogText(name));
    } else if (type == "RecordStateChanged") {
        const auto state = obsjson::text(data, "outputState");
        logger.information("OBS Event RecordStateChanged: " + (state.empty() ? "?" : safeLogText(state)));
        if (state == "OBS_WEBSOCKET_OUTPUT_STARTED" || state == "OBS_WEBSOCKET_OUTPUT_RESUMED" ||
            state == "OBS_WEBSOCKET_OUTPUT_PAUSED") {
            recording = true;
            recordKnown = true;
        } else if (state == "OBS_WEBSOCKET_OUTPUT_STOPPED") {
            recording = false;
            recordKnown = true;
        } else if (state != "OBS_WEBSOCKET_OUTPUT_STARTING" && state != "OBS_WEBSOCKET_OUTPUT_STOPPING") {
            recording = obsjson::boolean(data, "outputActive", recording.load());
            recordKnown = true;
        }
    } else if (type == "SceneListChanged" || type == "SceneCreated" || type == "SceneRemoved" ||
               type == "SceneNameChanged") {
        if (auto line = sceneEvents.admit("OBS Event " + type + " - refreshing scene list"))
            logger.information(*line);
        sceneListStale = true;
    } else if (type == "InputMuteStateChanged") {
        applyInputMuteChanged(data);
    } else if (type == "InputVolumeChanged") {
        applyInputVolumeChanged(data);
    } else if (type == "InputCreated" || type == "InputRemoved" || type == "InputNameChanged") {
        handleInputsChanged(type, data);
    } else if (type == "StudioModeStateChanged") {
        const bool on = obsjson::boolean(data, "studioModeEnabled", false);
        logger.information(std::string("OBS Event StudioModeStateChanged: ") + (on ? "on" : "off"));
        if (on) {
            previewKnown = false;
            sendRequest("GetCurrentPreviewScene", nullptr);
        } else {
            {
                std::lock_guard lock(textMutex);
                previewSceneName.clear();
            }
            previewKnown = true;
        }
    }
}

void ObsSwitcher::handleResponse(const Poco::JSON::Object::Ptr& d) {
    const auto type = obsjson::text(d, "requestType");
    const auto status = obsjson::object(d, "requestStatus");
    const auto id = obsjson::text(d, "requestId");
    const auto data = obsjson::object(d, "responseData");
    const bool result = obsjson::boolean(status, "result", false);

    if (data) {
        if (data->has("currentProgramSceneName")) {
            const auto name = obsjson::text(data, "currentProgramSceneName");
            std::lock_guard lock(textMutex);
            programSceneName = name;
        }
        if (data->has("currentPreviewSceneName")) {
            const auto name = obsjson::text(data, "currentPreviewSceneName");
            std::lock_guard lock(textMutex);
            previewSceneName = name;
        }
        if (const auto list = obsjson::array(data, "scenes")) {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < list->size(); ++i) {
                const auto scene = list->getObject(static_cast<unsigned>(i));
                if (scene && scene->has("sceneName")) names.push_back(obsjson::text(scene, "sceneName"));
            }
            const auto count = names.size();
            {
                std::lock_guard lock(textMutex);
                scenes = std::move(names);
            }
            sceneListKnown = true;
            logger.information("OBS discovered " + std::to_string(count) + " scenes");
        }
        if (type == "GetRecordStatus" && data->has("outputActive")) {
            recording = obsjson::boolean(data, "outputActive", false);
            recordKnown = true;
        }
        if (type == "GetInputList" && data->has("inputs")) {
            if (const auto list = obsjson::array(data, "inputs")) applyInputList(list);
        }
        if (type == "GetSpecialInputs") applySpecialInputs(data);
    }

    const auto code = obsjson::integer(status, "code", 0);
    bool previewRefusedAsOff = false;
    if (result) {
        if (type == "GetCurrentProgramScene" || type == "GetSceneList") programKnown = true;
        if (type == "GetCurrentPreviewScene" || type == "GetSceneList") previewKnown = true;
    } else if ((type == "GetCurrentPreviewScene" || type == "SetCurrentPreviewScene") &&
               code == kStudioModeNotActive) {
        {
            std::lock_guard lock(textMutex);
            previewSceneName.clear();
        }
        previewKnown = true;
        previewRefusedAsOff = true;
    } else if (type == "SetCurrentPreviewScene") {
        // The preview name was stored before OBS answered; it is wrong now, so read it again.
        previewKnown = false;
        sendRequest("GetCurrentPreviewScene", nullptr);
    }

    if (const auto query = inputQueries.find(id); !id.empty() && query != inputQueries.end()) {
        applyInputQueryResponse(id, result, static_cast<int>(code), data);
        return;
    }

    const auto comment = obsjson::text(status, "comment");
    bool awaited = false;
    if (!id.empty()) {
        std::string reason;
        if (!result) {
            reason = "OBS refused " + type + " (code " + std::to_string(code) + ")";
            if (!comment.empty()) reason += ": " + comment;
        }
        {
            std::lock_guard lock(pendingMutex);
            if (const auto it = pending.find(id); it != pending.end()) {
                it->second.done = true;
                it->second.ok = result;
                it->second.error = reason;
                awaited = true;
            }
        }
        if (awaited) pendingDone.notify_all();
    }
    if (!result && !awaited && !previewRefusedAsOff) {
        warnThrottled("OBS request " + safeLogText(type) + " rejected (code " + std::to_string(code) +
                      "): " + safeLogText(status ? comment : std::string("Unknown error")));
    }
}

}  // namespace lumastra
