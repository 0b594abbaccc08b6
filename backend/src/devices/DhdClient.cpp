/*
 * Runs one client thread that repeats connect, session and pause until running_ turns false. A
 * session sends the login or the subscriptions, then alternates between waiting briefly for a
 * frame and checking the keep-alive, login and silence limits. Each text message goes through
 * handleMessage, which writes to the model and returns a result that tells the session whether to
 * subscribe, report itself connected or end. Public calls that start or stop the thread hold
 * configLock_, and settings change only after the thread was joined, so the thread reads them
 * without a lock. The WebSocket is used by the client thread alone.
 */
#include "devices/DhdClient.h"
#include "core/JsonParse.h"

#include "core/Logging.h"
#include "devices/AbortableSocket.h"
#include "devices/WsMessageReader.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <system_error>

namespace lumastra {
namespace {

using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;

constexpr std::size_t kFrameBufferSize = 1024 * 1024;
constexpr std::uint64_t kMaxMessageSize = 8 * 1024 * 1024;
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kSendTimeout = std::chrono::seconds(3);
// Must stay above the fixed ids 1 to 5 of the login and the subscriptions, because handleMessage
// tells replies apart by id.
constexpr int kFirstKeepAliveId = 100;
constexpr int kLastKeepAliveId = 1'000'000;

const std::string kFaderPath = "/audio/mixers/0/faders";
const std::string kSourceListPath = "/audio/mixers/0/sourcelist";
const std::string kNamedByStrips = " -- the channels are named by the strips that carry them";

// Poco::Timespan counts microseconds, so durations in milliseconds or seconds convert to the
// parameter without loss.
Poco::Timespan timespan(std::chrono::microseconds d) {
    return Poco::Timespan(d.count());
}

// The console's text for a log line: control bytes escaped, at most 200 bytes of whole characters
// (safeLogText's cut), and "..." whenever something was left out.
std::string cut(const std::string& text) {
    // Works out the length after escaping, since that is what gets cut. For example, 198 letters
    // and one newline are 199 bytes but 202 once escaped, so "..." is added.
    std::size_t escapedSize = text.size();
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) escapedSize += 3;  // "\xNN" in place of one byte
    }
    return safeLogText(text) + (escapedSize > 200 ? "..." : "");
}

// One request as compact JSON in one text frame.
void sendText(Poco::Net::WebSocket& ws, const Object& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(object, out);
    const std::string text = out.str();
    ws.sendFrame(text.data(), static_cast<int>(text.size()), WsMessageReader::kTextFrame);
}

}  // namespace

// parseErrors_ is built from timings_, the member, which the class declares earlier and which is
// therefore already set. Moving timings_ below parseErrors_ in the class would break this.
DhdClient::DhdClient(std::string host, uint16_t port, std::string token, DhdTimings timings)
    : host_(std::move(host)),
      port_(port),
      token_(std::move(token)),
      timings_(timings),
      logger_(Poco::Logger::get("DhdClient")),
      parseErrors_(timings_.logWindow, timings_.logClock ? timings_.logClock : LogThrottle::Clock::now) {}

// The thread must be joined before the members go: it uses them, and destroying a joinable
// std::thread terminates the process.
DhdClient::~DhdClient() {
    std::lock_guard lock(configLock_);
    shuttingDown_ = true;
    stopLocked();
}

void DhdClient::start() {
    std::lock_guard lock(configLock_);
    startLocked();
}

void DhdClient::stop() {
    std::lock_guard lock(configLock_);
    stopLocked();
}

void DhdClient::startLocked() {
    // The flag goes up before the thread exists, because clientLoop returns at once when it reads
    // false. The exchange also makes a second start a no-op.
    if (running_.exchange(true)) return;
    try {
        thread_ = std::thread(&DhdClient::clientLoop, this);
    } catch (...) {
        running_ = false;  // no thread runs: a later start must be able to try again
        throw;
    }
}

void DhdClient::stopLocked() {
    // Has to come before the join, since the thread leaves its loops only when it sees false.
    // Joining under configLock_ does not deadlock, as the client loop itself does not take that
    // lock.
    running_ = false;
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (const std::exception& e) {
            logger_.warning("Joining DHD thread failed: " + safeLogText(e.what()));
            // Joining itself: let the thread end on its own rather than terminate the process.
            if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        }
    }
    // Usually the thread has already done this on its way out, and the second call then does
    // nothing.
    clearModel();
}

void DhdClient::shutdown() {
    std::lock_guard lock(configLock_);
    shuttingDown_ = true;
    stopLocked();
}

void DhdClient::reconfigure(const std::string& host, uint16_t port, const std::string& token, bool enabled) {
    std::lock_guard lock(configLock_);
    if (shuttingDown_) return;
    // A disabled client with changed settings still gets past this test, so the new values are
    // stored for a later start.
    if (host == host_ && port == port_ && token == token_ && enabled == running_.load()) return;
    logger_.information("Reconfiguring DHD client: " + safeLogText(host) + ":" + std::to_string(port) +
                        (enabled ? "" : " (disabled)"));
    // The order matters: the strings and lastError_ are read by the client thread without a lock,
    // so they may be touched only between the stop and the new start.
    stopLocked();
    host_ = host;
    port_ = port;
    token_ = token;
    // Forgetting the last error lets the first failure under the new settings be logged even if
    // its text is the same as before.
    lastError_.clear();
    if (enabled) startLocked();
}

void DhdClient::clientLoop() {
    while (running_) {
        try {
            runSession();
            // runSession returns normally only once running_ is false, so the thread is finished.
            // An exception instead leads to the cleanup and the pause below, then a new round.
            return;
        } catch (const Poco::Exception& e) {
            logger_.error("DHD client loop failed: " + safeLogText(e.displayText()));
        } catch (const std::exception& e) {
            logger_.error("DHD client loop failed: " + safeLogText(e.what()));
        } catch (...) {
            logger_.error("DHD client loop failed: unknown exception");
        }
        try {
            clearModel();
            pause();
        } catch (...) {
            // nothing here throws; the thread must not end with an exception in any case
        }
    }
}

void DhdClient::pause() {
    // The end is measured on the injected clock while the sleeping is real time. With the default
    // 3000 ms the flag is looked at about every 100 ms, so a stop does not wait for the whole
    // pause.
    const auto end = now() + timings_.reconnectPause;
    while (running_) {
        const auto t = now();
        if (t >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, end - t));
    }
}

Clock::time_point DhdClient::now() const {
    return timings_.clock ? timings_.clock() : Clock::now();
}

void DhdClient::runSession() {
    // host_, port_ and token_ change only while no client thread runs.
    const std::string shownHost = safeLogText(host_);
    while (running_) {
        std::unique_ptr<Poco::Net::WebSocket> ws;
        try {
            // Abortable for the whole session: a stop also ends a wait inside a frame at once.
            auto* impl = new AbortableAttemptSocketImpl(&running_, timings_.clock);
            Poco::Net::StreamSocket socket(impl);  // owns impl from here on
            Poco::Net::HTTPClientSession session(socket);
            // The connect and the upgrade can be cut short; resolving a host name cannot, so a
            // stop during a slow name look-up waits for the resolver.
            session.setHost(host_);
            session.setPort(port_);
            // Poco applies this value to the connect and to each receive of the handshake
            // separately, so it does not limit their sum.
            session.setTimeout(timespan(timings_.connectTimeout));
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/api/ws",
                                           Poco::Net::HTTPRequest::HTTP_1_1);
            Poco::Net::HTTPResponse response;
            // The constructor connects through impl and performs the upgrade, throwing when either
            // fails. ws then stays null, the session part is skipped and the loop goes on to the
            // pause.
            ws = std::make_unique<Poco::Net::WebSocket>(session, request, response);
            ws->setReceiveTimeout(timespan(timings_.frameStallTimeout));
            ws->setSendTimeout(timespan(kSendTimeout));
            if (!token_.empty()) {
                sendLogin(*ws);
            } else {
                // Without a token nothing has to be accepted first. With one, the subscriptions
                // wait for the login reply in the loop below.
                subscribe(*ws);
            }
        } catch (const AttemptAborted&) {
            // Only a stop leads here, so nothing is logged; pause then returns at once and the
            // loop ends.
            ws.reset();
        } catch (const Poco::Exception& e) {
            ws.reset();
            reportError("DHD connect failed: " + safeLogText(e.displayText()));
        } catch (...) {
            ws.reset();
            reportError("DHD connect failed");
        }

        if (ws) {
            // The receive waits at most one slice for the next frame, so that a stop, the
            // keep-alive and the watchdogs are never held up longer.
            WsMessageReader reader(kFrameBufferSize, kMaxMessageSize, timespan(kSlice), timings_.clock,
                                   [this] { return !running_.load(); });
            // True from the start when there is no token, which also switches off the login limit.
            bool loggedIn = token_.empty();
            // An open socket or an accepted login does not yet count as connected. The first
            // handled reply or applied update does, once per session.
            bool announced = false;
            int keepAliveId = kFirstKeepAliveId;
            const auto sessionStart = now();
            auto lastReceipt = sessionStart;
            auto lastKeepAlive = sessionStart;
            bool ended = false;
            std::string message;
            // The next wait for a frame ends one slice after the time the checks last looked at, or
            // when a check falls due if that is sooner: a time, not a length, so that a check that
            // fell due while this thread decided is made at once, not a slice later.
            const auto nextLook = [&](Clock::time_point t) {
                auto at = t + kSlice;
                // Example with the defaults: if the last keep-alive went out at 0 ms and the
                // checks ran at 1950 ms, the next look is at 2000 ms and not at 2050 ms. Before
                // the login is accepted, the login limit takes the place of the keep-alive.
                at = std::min(at, loggedIn ? lastKeepAlive + timings_.keepAliveInterval
                                           : sessionStart + timings_.loginTimeout);
                return std::min(at, lastReceipt + timings_.silenceTimeout);
            };
            reader.waitUntil(nextLook(sessionStart));
            while (running_ && !ended) {
                // Emptied each round; otherwise a quiet interval would handle the previous message
                // again.
                message.clear();
                try {
                    std::string out;
                    switch (reader.receive(*ws, out)) {
                        case WsMessageReader::Message:
                            message = std::move(out);
                            lastReceipt = now();
                            break;
                        case WsMessageReader::Pong:
                            lastReceipt = now();
                            break;
                        case WsMessageReader::Ping:
                            lastReceipt = now();
                            // The WebSocket protocol wants a pong to carry the ping's own payload,
                            // so it is sent back unchanged.
                            ws->sendFrame(out.data(), static_cast<int>(out.size()),
                                          WsMessageReader::kPongFrame);
                            break;
                        default:
                            ended = true;
                            break;
                    }
                } catch (const AttemptAborted&) {
                    ended = true;  // the stop, inside a frame: nothing to report
                } catch (const Poco::TimeoutException&) {
                    // a quiet interval: on to the checks
                } catch (const Poco::Net::NetException& e) {
                    reportError("DHD WebSocket receive failed: " + safeLogText(e.displayText()));
                    ended = true;
                } catch (const Poco::Exception& e) {
                    // Time-outs and aborts are Poco exceptions too, so their handlers must stay
                    // above this one. Otherwise every quiet interval would end the session.
                    reportError("Poco exception during DHD receive: " + safeLogText(e.displayText()));
                    ended = true;
                }
                if (ended) break;

                try {
                    if (!message.empty()) {
                        DhdMessageResult result = handleMessage(message, loggedIn);
                        // handleMessage has already reported the reason, so the session just
                        // closes.
                        if (result == DhdMessageResult::refused) break;
                        if (result == DhdMessageResult::loginAccepted) {
                            loggedIn = true;
                            subscribe(*ws);
                        }
                        if (!announced && (result == DhdMessageResult::replyHandled ||
                                           result == DhdMessageResult::updateApplied)) {
                            announced = true;
                            connected_ = true;
                            // After a working session the same error text is news again and must
                            // not be held back as a repeat.
                            lastError_.clear();
                            logger_.information("Connected to DHD console at " + shownHost + ":" +
                                                std::to_string(port_));
                        }
                    }
                    // One reading of the clock serves all checks and the next wait, so they agree
                    // on what is due.
                    const auto t = now();
                    if (loggedIn) {
                        if (t - lastKeepAlive >= timings_.keepAliveInterval) {
                            // Set to the present time rather than moved on by one interval, so a
                            // delayed thread sends one request and not a burst to catch up.
                            lastKeepAlive = t;
                            sendRequest(*ws, keepAliveId, "get", "/general/_uptime");
                            keepAliveId = nextKeepAliveId(keepAliveId);
                        }
                    } else if (t - sessionStart >= timings_.loginTimeout) {
                        // Counted from the start of the session, so pings or other messages that
                        // arrive meanwhile do not extend it.
                        reportError("DHD console " + shownHost + " did not answer the login");
                        break;
                    }
                    if (t - lastReceipt >= timings_.silenceTimeout) {
                        // The duration cast drops the fraction: 8.9 s is logged as 8 s.
                        auto seconds =
                            std::chrono::duration_cast<std::chrono::seconds>(t - lastReceipt).count();
                        reportError("DHD console " + shownHost + " has been silent for " +
                                    std::to_string(seconds) + " s -- connection dropped");
                        break;
                    }
                    reader.waitUntil(nextLook(t));
                } catch (const Poco::Exception& e) {
                    reportError("DHD console connection failed: " + safeLogText(e.displayText()));
                    ended = true;
                }
            }

            // Closing a connection that is already broken may throw, which must not keep the
            // cleanup below from running.
            try {
                ws->close();
            } catch (...) {
            }
            ws.reset();
            // Read before clearModel, which resets the flag. The warning is left out for a session
            // that never got an answer and for a deliberate stop.
            const bool wasConnected = connected_.load();
            clearModel();
            if (wasConnected && running_) logger_.warning("DHD console connection lost");
        }
        // Applies after a refusal as well as after a failure, so a console that keeps refusing is
        // not called again without a break.
        pause();
    }
}

void DhdClient::sendRequest(Poco::Net::WebSocket& ws, int msgId, const std::string& method,
                            const std::string& path) {
    // Keeps the members in the order they are set; by default a Poco object sorts its keys.
    Object request(Poco::JSON_PRESERVE_KEY_ORDER);
    request.set("method", method);
    request.set("msgID", msgId);
    request.set("path", path);
    sendText(ws, request);
}

void DhdClient::sendLogin(Poco::Net::WebSocket& ws) {
    Object login(Poco::JSON_PRESERVE_KEY_ORDER);
    login.set("method", "auth");
    // Id 1 is how handleMessage recognises the login reply.
    login.set("msgID", 1);
    login.set("token", token_);
    sendText(ws, login);
}

void DhdClient::subscribe(Poco::Net::WebSocket& ws) {
    // Ids 2 to 5 must match the cases in handleMessage. Each list is subscribed to before it is
    // fetched, so no change can fall between a fetch and a later subscription. The four requests
    // go out without waiting for replies, which are matched by id alone.
    sendRequest(ws, 2, "subscribe", kFaderPath);
    sendRequest(ws, 3, "get", kFaderPath);
    sendRequest(ws, 4, "subscribe", kSourceListPath);
    sendRequest(ws, 5, "get", kSourceListPath);
}

int DhdClient::nextKeepAliveId(int id) {
    // 999,999 gives 1,000,000, and 1,000,000 gives 100, so the ids of the fixed requests are not
    // used again.
    return id + 1 > kLastKeepAliveId ? kFirstKeepAliveId : id + 1;
}

bool DhdClient::isSuccessReply(const Object& reply) {
    if (!reply.has("success")) return !reply.has("error");
    const Poco::Dynamic::Var success = reply.get("success");
    if (success.type() == typeid(bool)) return success.extract<bool>();
    // Texts are settled here, before the numeric conversion, which would throw on "true". Any
    // other text, such as "false" or "2", counts as failure.
    if (success.isString()) {
        const std::string text = success.extract<std::string>();
        return text == "true" || text == "True" || text == "1";
    }
    // A value that cannot become an int throws, and handleMessage then ignores the whole message.
    return success.convert<int>() != 0;
}

DhdMessageResult DhdClient::handleMessage(const std::string& text, bool loggedIn) {
    try {
        Object::Ptr object = parseJsonObject(text);
        if (!object) return DhdMessageResult::ignored;
        const std::string method = object->has("method") ? object->getValue<std::string>("method") : "";

        // Does nothing when the payload is missing or is not an object. The flag is true only for
        // replies 2 and 3, whose requests named the fader list itself.
        auto payloadAsFaders = [&](bool bareFormAllowed) {
            if (Object::Ptr payload = object->getObject("payload"))
                model_.applyFaders(*payload, bareFormAllowed);
        };

        // An id marks a reply to one of this client's requests and takes precedence over the
        // method, so an "update" that carries an id is handled here.
        if (object->has("msgID")) {
            int id = -1;
            try {
                id = object->get("msgID").convert<int>();
            } catch (const std::exception&) {
                // An unreadable id ends up in the default case and still counts as a handled
                // reply.
                id = -1;
            }
            const bool success = isSuccessReply(*object);
            switch (id) {
                case 1:
                    if (success) return DhdMessageResult::loginAccepted;
                    reportError("DHD console refused the login (token?): " + cut(text));
                    return DhdMessageResult::refused;
                case 2:
                    // Without the fader subscription the session is of no use and ends; a refused
                    // source list in cases 4 and 5 is only reported.
                    if (!success) {
                        reportError("DHD console refused the subscription to " + kFaderPath + ": " +
                                    cut(text));
                        return DhdMessageResult::refused;
                    }
                    payloadAsFaders(true);
                    return DhdMessageResult::replyHandled;
                case 3:
                    // A failed fetch is not logged and leaves the fader list unmarked, but the
                    // session goes on.
                    if (success) {
                        payloadAsFaders(true);
                        model_.markLoaded(DhdList::faders);
                    }
                    return DhdMessageResult::replyHandled;
                case 4:
                    if (success) {
                        payloadAsFaders(false);
                    } else {
                        reportError("DHD console refused the subscription to " + kSourceListPath + ": " +
                                    cut(text) + kNamedByStrips);
                    }
                    return DhdMessageResult::replyHandled;
                case 5:
                    if (success) {
                        if (object->has("payload")) {
                            Object::Ptr payload = object->getObject("payload");
                            // A payload that starts at "audio" takes the same path into the model
                            // as an update. Anything else is passed on as a raw value, because it
                            // need not be an object; for an array, payload is null here.
                            if (payload && payload->has("audio")) {
                                model_.applyFaders(*payload, false);
                            } else {
                                model_.applySourceList(object->get("payload"));
                            }
                        }
                    } else {
                        reportError("DHD console refused the request for " + kSourceListPath + ": " +
                                    cut(text) + kNamedByStrips);
                    }
                    // Marked after a refusal too, since this list is requested just once per
                    // session and would otherwise stay unloaded.
                    model_.markLoaded(DhdList::sources);
                    return DhdMessageResult::replyHandled;
                default:
                    // Replies to the keep-alive requests, with ids from 100 up, arrive here.
                    if (success) payloadAsFaders(false);
                    return DhdMessageResult::replyHandled;
            }
        }

        if (method == "update" || method == "response") {
            // Until the login is accepted, data the console sends by itself does not reach the
            // model.
            if (!loggedIn) return DhdMessageResult::ignored;
            payloadAsFaders(false);
            return DhdMessageResult::updateApplied;
        }
        return DhdMessageResult::ignored;
    } catch (const Poco::Exception& e) {
        if (auto line = parseErrors_.admit("Error parsing DHD payload: " + safeLogText(e.displayText())))
            logger_.warning(*line);
        // A malformed message costs only itself: the session continues, and its arrival has
        // already counted against the silence limit.
        return DhdMessageResult::ignored;
    } catch (...) {
        return DhdMessageResult::ignored;
    }
}

void DhdClient::reportError(const std::string& text) {
    const auto t = now();
    // Only an unbroken run of one text is held back, and the time is not moved on by a suppressed
    // line. With the default of 60 s, an error repeated every 3 s is logged at 0 s and again at 60
    // s, while two alternating texts are both logged each time.
    if (text == lastError_ && t - lastErrorTime_ < timings_.errorRepeatInterval) return;
    logger_.warning(text);
    lastError_ = text;
    lastErrorTime_ = t;
}

void DhdClient::clearModel() {
    // The exchange lets just one caller clear the model per connected session. Without such a
    // session the model is left alone, so values injected through the mock calls survive failed
    // attempts.
    if (connected_.exchange(false)) model_.clear();
}

}  // namespace lumastra
