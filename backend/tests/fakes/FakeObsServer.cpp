/*
 * Plays an OBS WebSocket server for tests: each connection runs through session(), which sends
 * Hello, reads Identify, checks the password if one is set, answers Identified and then serves
 * requests until the connection ends or the server stops. handle() answers requests from the
 * scene, input and recording state that the setters change, while the push methods let a test
 * thread write to the identified client. mutex_ guards that state and the records; sendMutex_
 * orders what goes out on the socket. Where both are held, sendMutex_ is taken first, and it must
 * be recursive because locked paths call send(), which locks it again.
 */
#include "fakes/FakeObsServer.h"

#include "devices/ObsSwitcher.h"
#include "devices/WsMessageReader.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>

#include <sstream>
#include <thread>

namespace lumastra::test {

namespace {

using Poco::JSON::Object;
using Poco::Net::WebSocket;

std::string stringify(const Object& o) {
    std::ostringstream out;
    o.stringify(out);
    return out.str();
}

Object::Ptr obj() {
    return new Object;
}

// The same challenge and salt go out in Hello and into the check of the client's answer, so both
// places have to use this pair.
constexpr const char* kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
constexpr const char* kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";

}  // namespace

FakeObsServer::FakeObsServer() : FakeObsServer(Options{}) {}

FakeObsServer::FakeObsServer(Options options) : options_(std::move(options)) {
    server_ = std::make_unique<FakeWsServer>([this](WebSocket& ws) { session(ws); });
}

FakeObsServer::~FakeObsServer() {
    // The flag goes up first because the session loops watch it; a reader waiting for a frame
    // wakes at least every 20 ms to look. The server is then torn down here, while the mutexes and
    // state that sessions use still exist.
    stopping_ = true;
    server_.reset();
}

bool FakeObsServer::identified() const {
    std::lock_guard lock(mutex_);
    return current_.has_value();
}

// Changes the state without telling the client, as the other setters do. A test that wants the
// client to hear of it has to push an event as well.
void FakeObsServer::setScenes(std::vector<std::string> scenes, std::string program) {
    std::lock_guard lock(mutex_);
    scenes_ = std::move(scenes);
    program_ = std::move(program);
}

void FakeObsServer::setStudioMode(bool on, std::string preview) {
    std::lock_guard lock(mutex_);
    studioMode_ = on;
    // Outside studio mode the preview is kept empty, whatever name was passed.
    preview_ = on ? std::move(preview) : std::string();
}

void FakeObsServer::setRecording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

void FakeObsServer::setInputs(std::vector<Input> inputs, std::map<std::string, std::string> special) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
    special_ = std::move(special);
}

std::string FakeObsServer::program() const {
    std::lock_guard lock(mutex_);
    return program_;
}

std::string FakeObsServer::preview() const {
    std::lock_guard lock(mutex_);
    return preview_;
}

bool FakeObsServer::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

// A type is either refused or ignored, not both: each call removes the type from the other
// collection, so the latest call wins.
void FakeObsServer::refuse(const std::string& type, int code, const std::string& comment) {
    std::lock_guard lock(mutex_);
    refusals_[type] = {code, comment};
    ignored_.erase(type);
}

void FakeObsServer::ignore(const std::string& type) {
    std::lock_guard lock(mutex_);
    ignored_.insert(type);
    refusals_.erase(type);
}

void FakeObsServer::answerNormally(const std::string& type) {
    std::lock_guard lock(mutex_);
    ignored_.erase(type);
    refusals_.erase(type);
}

// From here on requests are still read and recorded, but handle() holds them back, pings get no
// pong and a new connection waits for its Hello until resume().
void FakeObsServer::freeze() {
    std::lock_guard lock(mutex_);
    frozen_ = true;
}

void FakeObsServer::resume() {
    // Under the send lock, so that a request read meanwhile is answered after the held ones.
    std::lock_guard sendLock(sendMutex_);
    std::vector<Request> held;
    {
        std::lock_guard lock(mutex_);
        frozen_ = false;
        // Taking the whole list out leaves held_ empty for a later freeze. If no client is
        // connected by now, the push below does nothing and these requests are dropped.
        held.swap(held_);
    }
    pushToClient([&](WebSocket& ws) {
        for (const auto& request : held)
            handle(ws, request);
    });
}

std::vector<FakeObsServer::Request> FakeObsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts requests as received, so refused, ignored and held ones are included.
int FakeObsServer::count(const std::string& type) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : requests_)
        n += r.type == type ? 1 : 0;
    return n;
}

void FakeObsServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::string FakeObsServer::lastIdentify() const {
    std::lock_guard lock(mutex_);
    return lastIdentify_;
}

std::vector<std::string> FakeObsServer::pongs() const {
    std::lock_guard lock(mutex_);
    return pongs_;
}

int FakeObsServer::pingsAnswered() const {
    std::lock_guard lock(mutex_);
    return pingsAnswered_;
}

int FakeObsServer::closeFramesReceived() const {
    std::lock_guard lock(mutex_);
    return closeFrames_;
}

// n is a total since the last clearRequests(), not a number of further requests. The condition
// takes mutex_ through count() on each check.
bool FakeObsServer::waitForRequests(const std::string& type, int n, int timeoutMs) const {
    return waitFor([&] { return count(type) >= n; }, timeoutMs);
}

void FakeObsServer::send(WebSocket& ws, const std::string& text, int flags) {
    std::lock_guard lock(sendMutex_);
    ws.sendFrame(text.data(), static_cast<int>(text.size()), flags);
}

void FakeObsServer::sendEvent(const std::string& type, Object::Ptr data) {
    // data is moved out when the push runs, which happens at most once per call. A null data is
    // sent as an empty object.
    pushToClient([&](WebSocket& ws) { event(ws, type, std::move(data)); });
}

void FakeObsServer::sendText(const std::string& text) {
    sendFrame(text, WebSocket::FRAME_TEXT);
}

void FakeObsServer::sendFrame(const std::string& payload, int flags) {
    pushToClient([&](WebSocket& ws) { send(ws, payload, flags); });
}

void FakeObsServer::sendFrames(const std::vector<std::pair<std::string, int>>& frames) {
    // All frames go out under one hold of the send lock, so no reply, pong or event from the
    // session thread can land between the fragments of a message.
    pushToClient([&](WebSocket& ws) {
        for (const auto& [payload, flags] : frames) {
            ws.sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
        }
    });
}

void FakeObsServer::sendRaw(const std::string& bytes) {
    pushToClient([&](WebSocket& ws) { FakeWsServer::sendRaw(ws, bytes); });
}

void FakeObsServer::pushToClient(const std::function<void(WebSocket&)>& push) {
    // The send lock is held from looking the connection up until the push is done, and a session
    // gives its connection up under the same lock before its socket is closed: a push either ends
    // before that or finds no connection, never a socket being closed.
    std::lock_guard sendLock(sendMutex_);
    // The copy refers to the same socket as the session's object. mutex_ is let go before the push
    // because the push may call handle(), which takes mutex_ itself.
    std::optional<WebSocket> ws;
    {
        std::lock_guard lock(mutex_);
        ws = current_;
    }
    if (!ws) return;
    try {
        push(*ws);
    } catch (const Poco::Exception&) {
        // The client may have gone, or closed on purpose in the middle of what is pushed; pushing
        // is best effort, as for a real server.
    }
}

void FakeObsServer::event(WebSocket& ws, const std::string& type, Object::Ptr data) {
    Object::Ptr d = obj();
    d->set("eventType", type);
    // The intent is 1 whatever the event type, so a client cannot tell events apart by it.
    d->set("eventIntent", 1);
    d->set("eventData", data ? data : obj());
    Object message;
    message.set("op", 5);
    message.set("d", d);
    send(ws, stringify(message), WebSocket::FRAME_TEXT);
}

void FakeObsServer::respond(WebSocket& ws, const Request& request, bool ok, int code,
                            const std::string& comment, Object::Ptr data) {
    Object::Ptr status = obj();
    status->set("result", ok);
    status->set("code", code);
    // An empty comment and a null data leave their members out of the reply altogether, rather
    // than sending them empty.
    if (!comment.empty()) status->set("comment", comment);
    Object::Ptr d = obj();
    d->set("requestType", request.type);
    d->set("requestId", request.id);
    d->set("requestStatus", status);
    if (data) d->set("responseData", data);
    Object message;
    message.set("op", 7);
    message.set("d", d);
    send(ws, stringify(message), WebSocket::FRAME_TEXT);
}

void FakeObsServer::session(WebSocket& ws) {
    // poll() only tells that some bytes have arrived. The timeout bounds the read that follows if
    // the rest of the frame does not come.
    ws.setReceiveTimeout(Poco::Timespan(5, 0));
    const auto readFrame = [&](std::string& out, int& flags) -> bool {
        // Waits for a frame, watching the server's stop; false when the connection ended.
        char buffer[65536];
        while (!stopping_.load()) {
            if (!ws.poll(Poco::Timespan(0, 20'000), Poco::Net::Socket::SELECT_READ)) continue;
            const int n = ws.receiveFrame(buffer, sizeof buffer, flags);
            // Zero bytes with zero flags means that the peer closed the connection. An empty frame
            // also has no bytes, but its flags carry an opcode, so it is passed on as an empty
            // string.
            if (n <= 0 && flags == 0) return false;
            out.assign(buffer, static_cast<std::size_t>(std::max(n, 0)));
            return true;
        }
        return false;
    };
    // Without a Hello the session still reads and drops frames, so that it notices when the client
    // leaves.
    if (!options_.sendHello) {
        std::string ignored;
        int flags = 0;
        while (readFrame(ignored, flags)) {
        }
        return;
    }
    // A hung OBS upgrades in the kernel's and the library's time but says nothing.
    while (!stopping_.load()) {
        {
            std::lock_guard lock(mutex_);
            if (!frozen_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A given helloText replaces the whole message, including the authentication part; the
    // password is still checked afterwards if one is set.
    std::string hello = options_.helloText;
    if (hello.empty()) {
        Object::Ptr d = obj();
        d->set("obsWebSocketVersion", "5.1.0");
        if (options_.helloRpcVersion) d->set("rpcVersion", 1);
        if (!options_.password.empty()) {
            Object::Ptr auth = obj();
            auth->set("challenge", kChallenge);
            auth->set("salt", kSalt);
            d->set("authentication", auth);
        }
        Object message;
        message.set("op", 0);
        message.set("d", d);
        hello = stringify(message);
    }
    send(ws, hello, WebSocket::FRAME_TEXT);

    std::string text;
    int flags = 0;
    if (!readFrame(text, flags)) return;
    {
        std::lock_guard lock(mutex_);
        // Stored before the password check, so a test can also inspect an Identify that gets
        // rejected.
        lastIdentify_ = text;
    }
    if (!options_.password.empty()) {
        Poco::JSON::Parser parser;
        const auto d = parser.parse(text).extract<Object::Ptr>()->getObject("d");
        const auto given = d && d->has("authentication") ? d->getValue<std::string>("authentication") : "";
        // A missing authentication member counts as an empty string and is turned away like a
        // wrong one. The connection is not registered yet, so identified() stays false.
        if (given != obsAuthString(options_.password, kSalt, kChallenge)) {
            std::lock_guard lock(sendMutex_);
            ws.shutdown(4009, "Authentication failed.");
            return;
        }
    }
    if (options_.closeAfterIdentify) {
        // With closeCode 0 the session ends without sending a close frame; any other value goes
        // out with closeReason first.
        if (options_.closeCode != 0) {
            std::lock_guard lock(sendMutex_);
            ws.shutdown(static_cast<Poco::UInt16>(options_.closeCode), options_.closeReason);
        }
        return;
    }
    {
        // Registered before the answer goes out, so that a client that has its Identified finds the
        // fake identified too; under the send lock, so that no push overtakes the answer.
        std::lock_guard sendLock(sendMutex_);
        {
            std::lock_guard lock(mutex_);
            current_ = ws;
        }
        try {
            send(ws, "{\"op\":" + std::to_string(options_.identifiedOp) + ",\"d\":{\"negotiatedRpcVersion\":1}}",
                 WebSocket::FRAME_TEXT);
        } catch (...) {
            // This failure happens before the try block below begins, so it needs its own release.
            releaseConnection();
            throw;
        }
    }
    // From registration on, every way out has to release the connection, including a frame that
    // does not parse as a JSON object. Otherwise identified() would stay true and a push could
    // pick up a closed socket.
    try {
        while (readFrame(text, flags)) {
            // The mask drops the FIN bit, so a final close frame with flags 0x88 compares as
            // opcode 8.
            const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
            if (opcode == WebSocket::FRAME_OP_CLOSE) {
                {
                    // This lock ends before the send lock is taken below, which avoids taking the
                    // two in the reverse order.
                    std::lock_guard lock(mutex_);
                    ++closeFrames_;
                }
                std::lock_guard lock(sendMutex_);
                ws.shutdown();
                break;
            }
            if (opcode == WebSocket::FRAME_OP_PING) {
                // A running server's network side answers at once, however long its requests
                // take; a hung one answers nothing.
                std::lock_guard sendLock(sendMutex_);
                // mutex_ is kept during the write, so freeze() cannot slip in between the check
                // and the pong: once freeze() has returned, no further pong goes out until
                // resume().
                std::lock_guard lock(mutex_);
                if (!frozen_) {
                    ws.sendFrame(text.data(), static_cast<int>(text.size()),
                                 WsMessageReader::kPongFrame);
                    ++pingsAnswered_;
                }
                continue;
            }
            if (opcode == WebSocket::FRAME_OP_PONG) {
                std::lock_guard lock(mutex_);
                pongs_.push_back(text);
                continue;
            }
            Poco::JSON::Parser parser;
            const auto message = parser.parse(text).extract<Object::Ptr>();
            // Messages with another op, or with none (read as -1), are skipped without a reply or
            // a record.
            if (message->optValue<int>("op", -1) != 6) continue;
            const auto d = message->getObject("d");
            Request request{d->optValue<std::string>("requestType", ""),
                            d->optValue<std::string>("requestId", ""), d->getObject("requestData"),
                            std::chrono::steady_clock::now()};
            {
                std::lock_guard lock(mutex_);
                // Recorded before it is handled, so waitForRequests() can return while the reply
                // and the state change are still to come.
                requests_.push_back(request);
            }
            handle(ws, request);
        }
    } catch (...) {
        releaseConnection();
        throw;
    }
    releaseConnection();
}

// Waits for a push in progress to finish before the session lets its socket go. It may be called
// with the send lock already held, as after a failed Identified.
void FakeObsServer::releaseConnection() {
    std::lock_guard sendLock(sendMutex_);
    std::lock_guard lock(mutex_);
    current_.reset();
}

// Works out the reply and any events under mutex_, then sends them after releasing it. The send
// lock is held throughout, so a reply and its events stay together and nothing pushed by a test
// comes between them.
void FakeObsServer::handle(WebSocket& ws, const Request& request) {
    const std::string& type = request.type;
    const std::string sceneName = request.data && request.data->has("sceneName")
                                      ? request.data->getValue<std::string>("sceneName")
                                      : "";
    const std::string inputName = request.data && request.data->has("inputName")
                                      ? request.data->getValue<std::string>("inputName")
                                      : "";
    std::lock_guard answerOrder(sendMutex_);
    std::unique_lock lock(mutex_);
    // Tested before the ignore and refuse rules, so a held request is judged by the rules in force
    // when it is resumed, not by those when it arrived.
    if (frozen_) {
        held_.push_back(request);
        return;
    }
    if (ignored_.count(type)) return;
    if (const auto it = refusals_.find(type); it != refusals_.end()) {
        // Copied because the entry may be changed or erased by another thread once mutex_ is
        // released.
        const auto refusal = it->second;
        lock.unlock();
        respond(ws, request, false, refusal.first, refusal.second, nullptr);
        return;
    }
    const auto hasScene = [&](const std::string& name) {
        return std::find(scenes_.begin(), scenes_.end(), name) != scenes_.end();
    };
    const auto notFound = [&](const std::string& what) {
        return "No source was found by the name of `" + what + "`.";
    };
    // Starts as an empty object that the queries fill. Successful commands set it to null, so
    // their reply has no responseData.
    Object::Ptr data = obj();
    std::vector<std::pair<std::string, Object::Ptr>> events;
    bool ok = true;
    int code = 100;
    std::string comment;
    // Turns the reply into an error. The branches call it before changing any state, so a failed
    // request leaves the fake as it was.
    const auto fail = [&](int c, std::string text) {
        ok = false;
        code = c;
        comment = std::move(text);
        data = nullptr;
    };
    if (type == "GetSceneList") {
        data->set("currentProgramSceneName", program_);
        if (studioMode_) {
            data->set("currentPreviewSceneName", preview_);
        } else {
            // An empty Var is written as JSON null, so the member is present even without a
            // preview.
            data->set("currentPreviewSceneName", Poco::Dynamic::Var());
        }
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        // The test compares before it decrements, so the unsigned index does not wrap: three
        // scenes give 2, 1, 0, and an empty list gives no pass.
        for (std::size_t i = scenes_.size(); i-- > 0;) {  // OBS lists the scenes bottom-up
            Object::Ptr scene = obj();
            scene->set("sceneName", scenes_[i]);
            scene->set("sceneIndex", static_cast<int>(i));
            list->add(scene);
        }
        data->set("scenes", list);
    } else if (type == "GetCurrentProgramScene") {
        data->set("currentProgramSceneName", program_);
    } else if (type == "GetCurrentPreviewScene") {
        if (!studioMode_) {
            fail(506, "Studio mode is not active.");
        } else {
            data->set("currentPreviewSceneName", preview_);
        }
    } else if (type == "SetCurrentProgramScene") {
        if (!hasScene(sceneName)) {
            fail(600, notFound(sceneName));
        } else {
            data = nullptr;
            // Selecting the scene already on program succeeds without an event; selecting the
            // current preview scene again, further down, does send one.
            if (program_ != sceneName) {
                program_ = sceneName;
                Object::Ptr e = obj();
                e->set("sceneName", sceneName);
                events.emplace_back("CurrentProgramSceneChanged", e);
            }
        }
    } else if (type == "SetCurrentPreviewScene") {
        if (!studioMode_) {
            fail(506, "Studio mode is not active.");
        } else if (!hasScene(sceneName)) {
            fail(600, notFound(sceneName));
        } else {
            data = nullptr;
            preview_ = sceneName;
            Object::Ptr e = obj();
            e->set("sceneName", sceneName);
            events.emplace_back("CurrentPreviewSceneChanged", e);
        }
    } else if (type == "SetStudioModeEnabled") {
        // A missing flag counts as false and so turns studio mode off.
        const bool on = request.data && request.data->optValue<bool>("studioModeEnabled", false);
        data = nullptr;
        if (on != studioMode_) {
            studioMode_ = on;
            // Studio mode opens with the program scene in preview, and closing it clears the
            // preview.
            preview_ = on ? program_ : std::string();
            Object::Ptr e = obj();
            e->set("studioModeEnabled", on);
            events.emplace_back("StudioModeStateChanged", e);
        }
    } else if (type == "TriggerStudioModeTransition") {
        if (!studioMode_) {
            fail(506, "Studio mode is not active.");
        } else {
            data = nullptr;
            // With A on program and B in preview, B goes to program and A to preview. The event
            // names the new program scene; the changed preview gets no event of its own.
            std::swap(program_, preview_);
            Object::Ptr e = obj();
            e->set("sceneName", program_);
            events.emplace_back("CurrentProgramSceneChanged", e);
        }
    } else if (type == "GetVersion") {
        data->set("obsVersion", "29.0.2");
        data->set("obsWebSocketVersion", "5.1.0");
        data->set("rpcVersion", 1);
    } else if (type == "GetRecordStatus") {
        data->set("outputActive", recording_);
        data->set("outputPaused", false);
    } else if (type == "StartRecord" || type == "StopRecord") {
        const bool on = type == "StartRecord";
        if (recording_ == on) {
            // Starting while recording gives 500 and stopping while idle gives 501. The empty text
            // means that the status carries no comment.
            fail(on ? 500 : 501, "");
        } else {
            data = nullptr;
            recording_ = on;
            Object::Ptr e = obj();
            e->set("outputActive", on);
            e->set("outputState", on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED");
            events.emplace_back("RecordStateChanged", e);
        }
    } else if (type == "GetInputList") {
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        for (const auto& input : inputs_) {
            Object::Ptr element = obj();
            element->set("inputName", input.name);
            element->set("inputKind", input.audio ? "pulse_input_capture" : "color_source_v3");
            list->add(element);
        }
        data->set("inputs", list);
    } else if (type == "GetSpecialInputs") {
        // These six keys are in every reply, null where nothing is assigned. Other keys in
        // special_ are not sent.
        for (const char* key : {"desktop1", "desktop2", "mic1", "mic2", "mic3", "mic4"}) {
            const auto it = special_.find(key);
            if (it != special_.end()) {
                data->set(key, it->second);
            } else {
                data->set(key, Poco::Dynamic::Var());
            }
        }
    } else if (type == "GetInputVolume" || type == "GetInputMute") {
        // The first input with the name is used. A missing inputName is looked up as an empty
        // name.
        const auto it = std::find_if(inputs_.begin(), inputs_.end(),
                                     [&](const Input& input) { return input.name == inputName; });
        if (it == inputs_.end()) {
            fail(600, notFound(inputName));
        } else if (!it->audio) {
            fail(604, "The specified input does not support audio.");
        } else if (type == "GetInputVolume") {
            data->set("inputVolumeDb", it->volumeDb);
            // Fixed, and does not follow volumeDb; only the dB value reflects what setInputs() was
            // given.
            data->set("inputVolumeMul", 1.0);
        } else {
            data->set("inputMuted", it->muted);
        }
    } else {
        fail(204, "Your request type is not valid.");
    }
    // Released before writing, so a slow socket does not block the getters and setters. The reply
    // goes first, then the events in the order they were collected.
    lock.unlock();
    respond(ws, request, ok, code, comment, data);
    for (auto& [eventType, eventData] : events)
        event(ws, eventType, eventData);
}

}  // namespace lumastra::test
