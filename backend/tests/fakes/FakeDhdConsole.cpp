/*
 * Plays the mixing console's WebSocket API on a free port, with faults a test can switch on. Each
 * accepted upgrade runs runSession on a server thread, which receives frames, records requests
 * through handleText and has answer choose the reply. The test thread changes the script, pushes
 * frames and reads the records meanwhile. mutex_ guards script and records, sendMutex_ keeps
 * frames whole; mutex_ is let go before sendMutex_ is taken, so a slow send does not block the
 * setters. Only the latest session is the target of sends and replies.
 */
#include "fakes/FakeDhdConsole.h"

#include "fakes/FakeWsServer.h"

#include <Poco/Buffer.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <thread>

namespace lumastra::test {

using Poco::Net::WebSocket;
using Clock = std::chrono::steady_clock;

namespace {
// Frame flags as plain ints (the library's two enumerations do not mix in C++20).
constexpr int kFin = WebSocket::FRAME_FLAG_FIN;
constexpr int kText = WebSocket::FRAME_OP_TEXT;
constexpr int kCont = WebSocket::FRAME_OP_CONT;
constexpr int kPing = WebSocket::FRAME_OP_PING;
constexpr int kPong = WebSocket::FRAME_OP_PONG;
constexpr int kSetRaw = WebSocket::FRAME_OP_SETRAW;
}  // namespace

// Lives for one HTTP request. After an upgrade it stays inside runSession, holding its server
// thread until the session ends.
class FakeDhdConsole::Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(FakeDhdConsole& console) : console_(console) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        bool refuse;
        {
            std::lock_guard lock(console_.mutex_);
            refuse = console_.refuseUpgrade_;
        }
        // The console's API answers the upgrade only on "GET /api/ws HTTP/1.1".
        const bool wellFormed = request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET &&
                                request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1;
        if (request.getURI() != "/api/ws" || !wellFormed || refuse) {
            // The refusal switch wins over the other reasons: with it on, any request gets 403.
            // With it off, GET on another path gets 404 and POST on /api/ws gets 400.
            response.setStatusAndReason(refuse       ? Poco::Net::HTTPResponse::HTTP_FORBIDDEN
                                        : wellFormed ? Poco::Net::HTTPResponse::HTTP_NOT_FOUND
                                                     : Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            response.setContentLength(0);
            response.send();
            return;
        }
        try {
            // Shared: the test thread may still hold the session while it sends.
            console_.runSession(std::make_shared<WebSocket>(request, response));
        } catch (const Poco::Exception&) {
            // a failed handshake or a broken connection ends the session
        }
    }

private:
    FakeDhdConsole& console_;
};

class FakeDhdConsole::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(FakeDhdConsole& console) : console_(console) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // The server deletes the handler after the request.
        return new Handler(console_);
    }

private:
    FakeDhdConsole& console_;
};

FakeDhdConsole::FakeDhdConsole(const std::string& bindAddress) {
    Poco::Net::ServerSocket socket;
    // Port 0 lets the system choose a free port, which is read back below for the client.
    socket.bind(Poco::Net::SocketAddress(bindAddress, 0), true, false);
    socket.listen(16);
    port_ = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    // An open session occupies a thread, so a reconnect needs another one while the old session is
    // still ending.
    params->setMaxThreads(8);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), pool_, socket, params);
    server_->start();
}

// The flag lets session loops leave by themselves at their next turn. The lock must be released
// before joining, because a session takes mutex_ again on its way out, and the join must come
// before the members go, because handlers refer to this object.
FakeDhdConsole::~FakeDhdConsole() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    server_->stopAll(true);
    pool_.joinAll();
}

// An empty token accepts any login and also lets requests through without one.
void FakeDhdConsole::setExpectedToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    expectedToken_ = token;
}

// The delay matters only for Login::delayed.
void FakeDhdConsole::setLogin(Login mode, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    login_ = mode;
    loginDelay_ = delay;
}

// Sent exactly as given: the msgID of the login request is not filled in.
void FakeDhdConsole::setLoginReply(const std::string& json) {
    std::lock_guard lock(mutex_);
    loginReply_ = json;
}

// Matches the exact pair of method and path. It has no effect on "auth", and ignore wins when the
// same pair is in both sets.
void FakeDhdConsole::refuse(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    refused_.emplace(method, path);
}

void FakeDhdConsole::ignore(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    ignored_.emplace(method, path);
}

// Requests are still recorded and pings still get their pong; a delayed login reply already queued
// also still goes out.
void FakeDhdConsole::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void FakeDhdConsole::setAnswerKeepAlive(bool answer) {
    std::lock_guard lock(mutex_);
    answerKeepAlive_ = answer;
}

// Looked at only during an upgrade, so a running session carries on.
void FakeDhdConsole::setRefuseUpgrade(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseUpgrade_ = refuse;
}

// The text is pasted into the reply to a "get" and must be valid JSON. Setting it sends nothing; a
// test pushes an update with send.
void FakeDhdConsole::setFaders(const std::string& payload) {
    std::lock_guard lock(mutex_);
    faders_ = payload;
}

void FakeDhdConsole::setSourceList(const std::string& payload) {
    std::lock_guard lock(mutex_);
    sourceList_ = payload;
}

// Every frame sent through here holds sendMutex_, so frames from the test thread and the session
// thread cannot mix. A broken connection gives false instead of an exception.
bool FakeDhdConsole::sendLocked(WebSocket& ws, const std::string& payload, int flags) {
    std::lock_guard lock(sendMutex_);
    try {
        ws.sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool FakeDhdConsole::sendFrame(const std::string& payload, int flags) {
    std::shared_ptr<WebSocket> ws;
    {
        // The copied pointer keeps the socket object alive even if the session ends before the
        // send. Without a session the result is false.
        std::lock_guard lock(mutex_);
        ws = session_;
    }
    return ws && sendLocked(*ws, payload, flags);
}

bool FakeDhdConsole::send(const std::string& text) {
    return sendFrame(text, WebSocket::FRAME_TEXT);
}

bool FakeDhdConsole::ping(const std::string& payload) {
    // The client's answer turns up in pongs().
    return sendFrame(payload, kFin | kPing);
}

bool FakeDhdConsole::sendRaw(const std::string& bytes) {
    std::shared_ptr<WebSocket> ws;
    {
        std::lock_guard lock(mutex_);
        ws = session_;
    }
    if (!ws) return false;
    std::lock_guard lock(sendMutex_);
    try {
        FakeWsServer::sendRaw(*ws, bytes);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Sends a text message of spaces in pieces. Size 10 with fragment 4 gives a text frame of 4, a
// continuation of 4 and a final continuation of 2; size 4 gives a single final text frame. Size 0
// sends nothing and returns true. The fragment must be above zero, or the loop makes no progress.
bool FakeDhdConsole::sendFragmented(size_t size, size_t fragment) {
    std::shared_ptr<WebSocket> ws;
    {
        std::lock_guard lock(mutex_);
        ws = session_;
    }
    if (!ws) return false;
    // The whole message under the send lock: no reply may slip in between its fragments.
    std::lock_guard lock(sendMutex_);
    const std::string chunk(fragment, ' ');
    size_t sent = 0;
    bool first = true;
    try {
        while (sent < size) {
            const size_t n = std::min(fragment, size - sent);
            const bool last = sent + n == size;
            // A zero flags value makes the library send a binary frame: a non-final continuation
            // therefore goes out as a raw opcode 0.
            int flags = first ? kText : (kSetRaw | kCont);
            if (last) flags = (first ? kText : kCont) | kFin;
            ws->sendFrame(chunk.data(), static_cast<int>(n), flags);
            sent += n;
            first = false;
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    return true;
}

// Sends the close frame and makes the session loop stop at its next turn, without waiting for the
// client's close frame. Returns before the session has ended; sessionsEnded tells when it has.
void FakeDhdConsole::closeSession() {
    std::shared_ptr<WebSocket> ws;
    {
        std::lock_guard lock(mutex_);
        ws = session_;
        closeRequested_ = true;
    }
    if (!ws) return;
    std::lock_guard lock(sendMutex_);
    try {
        ws->shutdown();  // the close frame
    } catch (const Poco::Exception&) {
    }
}

std::vector<DhdRequest> FakeDhdConsole::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The number is the one runSession gives a session at its start, so a test can look at the
// requests after a reconnect alone.
std::vector<DhdRequest> FakeDhdConsole::requestsOf(int connection) const {
    std::lock_guard lock(mutex_);
    std::vector<DhdRequest> list;
    for (const auto& r : requests_)
        if (r.connection == connection) list.push_back(r);
    return list;
}

std::vector<std::string> FakeDhdConsole::pongs() const {
    std::lock_guard lock(mutex_);
    return pongs_;
}

// Refused upgrades and failed handshakes do not count, since the number rises only in runSession.
int FakeDhdConsole::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int FakeDhdConsole::sessionsEnded() const {
    std::lock_guard lock(mutex_);
    return sessionsEnded_;
}

bool FakeDhdConsole::sessionOpen() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

// One turn of the loop checks the stop flags, sends delayed replies that are due, then waits up to
// 10 ms for a frame. That wait bounds how late a flag or a due reply is noticed.
void FakeDhdConsole::runSession(const std::shared_ptr<WebSocket>& shared) {
    // The test thread sends on the session too; this thread is the only one that receives.
    WebSocket& ws = *shared;
    int connection;
    {
        std::lock_guard lock(mutex_);
        // A new session starts logged out and without queued replies, so a login never carries
        // over a reconnect.
        connection = ++connections_;
        session_ = shared;
        closeRequested_ = false;
        delayed_.clear();
        loggedIn_ = false;
    }
    Poco::Buffer<char> buffer(0);
    try {
        while (true) {
            // Gathered under mutex_ and sent after its release.
            std::vector<std::string> due;
            {
                std::lock_guard lock(mutex_);
                if (stopping_ || closeRequested_) break;
                auto now = Clock::now();
                for (auto it = delayed_.begin(); it != delayed_.end();) {
                    if (it->due > now) {
                        ++it;
                        continue;
                    }
                    due.push_back(it->text);
                    // Admitted before the reply goes out, so a request the client sends on seeing
                    // it is not turned away.
                    if (it->admits) loggedIn_ = true;
                    it = delayed_.erase(it);
                }
            }
            for (const auto& text : due)
                sendLocked(ws, text, WebSocket::FRAME_TEXT);
            if (!ws.poll(Poco::Timespan(0, 10'000), Poco::Net::Socket::SELECT_READ)) continue;
            int flags = 0;
            // receiveFrame appends to the buffer, so the previous frame has to be cleared first.
            buffer.resize(0);
            int n = ws.receiveFrame(buffer, flags);
            int opcode = flags & WebSocket::FRAME_OP_BITMASK;
            // Zero length with zero flags means the peer closed the connection without a close
            // frame. An empty text frame has flags set and passes.
            if ((n == 0 && flags == 0) || opcode == WebSocket::FRAME_OP_CLOSE) break;
            std::string payload(buffer.begin(), buffer.size());
            if (opcode == WebSocket::FRAME_OP_PONG) {
                std::lock_guard lock(mutex_);
                pongs_.push_back(payload);
            } else if (opcode == WebSocket::FRAME_OP_PING) {
                sendLocked(ws, payload, kFin | kPong);
            } else {
                // Fragments are not joined: each data frame is handled as a message of its own.
                handleText(connection, flags, payload);
            }
        }
    } catch (const Poco::Exception&) {
        // the client went away
    }
    {
        std::lock_guard lock(mutex_);
        // A reconnect may already have put the next session in place.
        if (session_ == shared) session_.reset();
        ++sessionsEnded_;
    }
    // The test thread may be in the middle of a send on its own copy of the pointer.
    std::lock_guard lock(sendMutex_);
    try {
        ws.close();
    } catch (const Poco::Exception&) {
    }
}

// Text that is not a JSON object is recorded too, with isObject left unset, but gets no answer.
void FakeDhdConsole::handleText(int connection, int flags, const std::string& text) {
    DhdRequest request;
    request.connection = connection;
    request.frameFlags = flags;
    request.at = Clock::now();
    Poco::JSON::Object::Ptr object;
    try {
        // The handler keeps members in the order they were sent, which memberNames then shows.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        Poco::Dynamic::Var value = parser.parse(text);
        if (value.type() == typeid(Poco::JSON::Object::Ptr))
            object = value.extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
    }
    if (object) {
        request.isObject = true;
        request.memberNames = object->getNames();
        request.method = object->optValue<std::string>("method", "");
        request.path = object->optValue<std::string>("path", "");
        request.hasToken = object->has("token");
        request.token = object->optValue<std::string>("token", "");
        if (object->has("msgID") && object->get("msgID").isInteger())
            request.msgId = object->getValue<int64_t>("msgID");
    }
    {
        // Recorded before the answer, so a client that has its reply can rely on the request being
        // in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (object) answer(*object);
}

// The first matching rule decides: silence, login, missing login, ignored, refused, then the known
// paths. A path set to be ignored therefore still gets "not logged in" before the login. Whatever
// is left over is refused.
void FakeDhdConsole::answer(const Poco::JSON::Object& request) {
    std::string method = request.optValue<std::string>("method", "");
    std::string path = request.optValue<std::string>("path", "");
    // Copied into the reply so the client can match it; a request without one is answered with 0.
    std::string id = request.has("msgID") ? request.get("msgID").toString() : "0";
    std::string reply;
    std::unique_lock lock(mutex_);
    if (silent_) return;
    auto refusal = [&] { return R"({"msgID":)" + id + R"(,"success":false,"error":"not allowed"})"; };
    if (method == "auth") {
        bool tokenOk = expectedToken_.empty() || request.optValue<std::string>("token", "") == expectedToken_;
        switch (login_) {
            case Login::silent:
                return;
            case Login::refuse:
                reply = refusal();
                break;
            case Login::accept:
                reply = tokenOk ? loginReply_ : refusal();
                if (tokenOk) loggedIn_ = true;
                break;
            case Login::delayed:
                // The token is judged now, but the login counts only once the delay is over. With
                // a token expected, requests made in between are answered "not logged in".
                delayed_.push_back({Clock::now() + loginDelay_, tokenOk ? loginReply_ : refusal(), tokenOk});
                return;
        }
    } else if (!expectedToken_.empty() && !loggedIn_) {
        reply = R"({"msgID":)" + id + R"(,"success":false,"error":"not logged in"})";
    } else if (ignored_.count({method, path})) {
        return;
    } else if (refused_.count({method, path})) {
        reply = refusal();
    } else if (method == "subscribe" &&
               (path == "/audio/mixers/0/faders" || path == "/audio/mixers/0/sourcelist")) {
        reply = R"({"msgID":)" + id + R"(,"success":true})";
    } else if (method == "get" && path == "/audio/mixers/0/faders") {
        reply = R"({"msgID":)" + id + R"(,"success":true,"payload":)" + faders_ + "}";
    } else if (method == "get" && path == "/audio/mixers/0/sourcelist") {
        reply = R"({"msgID":)" + id + R"(,"success":true,"payload":)" + sourceList_ + "}";
    } else if (method == "get" && path == "/general/_uptime") {
        if (!answerKeepAlive_) return;
        reply = R"({"msgID":)" + id + R"(,"success":true,"payload":{"_uptime":123456}})";
    } else {
        reply = refusal();
    }
    // Picked up under the lock, then sent without it, because sendLocked may block on a slow peer.
    std::shared_ptr<WebSocket> ws = session_;
    lock.unlock();
    if (ws) sendLocked(*ws, reply, WebSocket::FRAME_TEXT);
}

}  // namespace lumastra::test
