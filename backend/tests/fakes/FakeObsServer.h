#pragma once

// A scripted obs-websocket version 5 server on 127.0.0.1:0: Hello, Identify with the protocol's
// authentication, Identified, then answers to the requests the mixer link sends, from a small
// model of scenes, studio mode, recording and inputs, with the events OBS would send. Tests can
// make it misbehave: refuse or ignore requests, send any frame or raw bytes, stay silent, or close.

#include "fakes/FakeWsServer.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumastra::test {

class FakeObsServer {
public:
    struct Request {
        std::string type;
        std::string id;
        Poco::JSON::Object::Ptr data;
        std::chrono::steady_clock::time_point at;  // when it arrived
    };
    struct Input {
        std::string name;
        bool audio = true;  // false: volume queries are refused, as OBS does for video sources
        double volumeDb = 0.0;
        bool muted = false;
    };
    struct Options {
        std::string password;         // empty: no authentication asked
        bool sendHello = true;        // false: a silent server that upgrades and says nothing
        bool helloRpcVersion = true;  // false: the Hello carries no "rpcVersion"
        std::string helloText;        // replaces the Hello when not empty
        bool closeAfterIdentify = false;
        int closeCode = 0;  // with closeAfterIdentify: a close frame with this code and reason
        std::string closeReason;
        int identifiedOp = 2;
    };

    FakeObsServer();
    explicit FakeObsServer(Options options);
    ~FakeObsServer();

    std::uint16_t port() const { return server_->port(); }
    int connections() const { return server_->connections(); }
    bool identified() const;

    // The model.
    void setScenes(std::vector<std::string> scenes, std::string program);
    void setStudioMode(bool on, std::string preview = {});
    void setRecording(bool on);
    void setInputs(std::vector<Input> inputs, std::map<std::string, std::string> special = {});
    std::string program() const;
    std::string preview() const;
    bool recording() const;

    // Behaviour of one request type.
    void refuse(const std::string& type, int code, const std::string& comment);
    void ignore(const std::string& type);
    void answerNormally(const std::string& type);
    // A hung OBS: the connection stays open, requests are read and recorded but nothing is sent
    // until resume(), which answers what came meanwhile in order, as OBS does when it runs again.
    void freeze();
    void resume();

    // Pushing to the connected client (no-op without one).
    void sendEvent(const std::string& type, Poco::JSON::Object::Ptr data);
    void sendText(const std::string& text);
    void sendFrame(const std::string& payload, int flags);
    // Several frames with nothing of the server's own in between (a fragmented message).
    void sendFrames(const std::vector<std::pair<std::string, int>>& frames);
    void sendRaw(const std::string& bytes);
    void dropConnections() { server_->dropConnections(); }

    // What arrived.
    std::vector<Request> requests() const;
    int count(const std::string& type) const;
    void clearRequests();
    std::string lastIdentify() const;
    std::vector<std::string> pongs() const;
    // Pings of the client answered so far (a frozen server answers none).
    int pingsAnswered() const;
    int closeFramesReceived() const;

    // Waits until at least `n` requests of the type have arrived.
    bool waitForRequests(const std::string& type, int n = 1, int timeoutMs = 30000) const;

private:
    void session(Poco::Net::WebSocket& ws);
    void handle(Poco::Net::WebSocket& ws, const Request& request);
    void respond(Poco::Net::WebSocket& ws, const Request& request, bool ok, int code,
                 const std::string& comment, Poco::JSON::Object::Ptr data);
    void event(Poco::Net::WebSocket& ws, const std::string& type, Poco::JSON::Object::Ptr data);
    void send(Poco::Net::WebSocket& ws, const std::string& text, int flags);
    // Runs `push` on the connected client's socket, when there is one.
    void pushToClient(const std::function<void(Poco::Net::WebSocket&)>& push);
    // The session's end: no push reaches the connection from now on.
    void releaseConnection();

    Options options_;
    mutable std::mutex mutex_;  // the model and the records
    std::vector<std::string> scenes_;
    std::string program_;
    bool studioMode_ = false;
    std::string preview_;
    bool recording_ = false;
    std::vector<Input> inputs_;
    std::map<std::string, std::string> special_;
    std::map<std::string, std::pair<int, std::string>> refusals_;
    std::set<std::string> ignored_;
    bool frozen_ = false;
    std::vector<Request> held_;  // requests read while frozen
    std::vector<Request> requests_;
    std::string lastIdentify_;
    std::vector<std::string> pongs_;
    int pingsAnswered_ = 0;
    int closeFrames_ = 0;
    std::optional<Poco::Net::WebSocket> current_;
    // Held from working out an answer until it is sent, so that an answer and an event the test
    // sends go out in the order of the model changes, as OBS's own do; recursive for send().
    std::recursive_mutex sendMutex_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<FakeWsServer> server_;
};

}  // namespace lumastra::test
