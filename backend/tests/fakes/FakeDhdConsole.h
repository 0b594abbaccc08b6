#pragma once

// A DHD console for the tests: a WebSocket server on 127.0.0.1 or a given address (port chosen by the system) at
// "/api/ws" speaking the console's JSON API as the console link expects it. It answers the login,
// the subscriptions, the gets and the keep-alives, pushes updates, and misbehaves on demand.

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class WebSocket;
}

namespace lumastra::test {

// One request the console received, parsed as JSON.
struct DhdRequest {
    int connection = 0;                    // 1 for the first WebSocket session, 2 for the next, ...
    int frameFlags = 0;                    // the frame's FIN bit and opcode
    bool isObject = false;                 // the text was a JSON object
    std::vector<std::string> memberNames;  // in the order they were written
    std::string method;
    int64_t msgId = -1;
    std::string path;
    std::string token;
    bool hasToken = false;
    std::chrono::steady_clock::time_point at;
};

class FakeDhdConsole {
public:
    enum class Login { accept, refuse, silent, delayed };

    // Listens on the address given (a port chosen by the system).
    explicit FakeDhdConsole(const std::string& bindAddress = "127.0.0.1");
    ~FakeDhdConsole();
    FakeDhdConsole(const FakeDhdConsole&) = delete;
    FakeDhdConsole& operator=(const FakeDhdConsole&) = delete;

    uint16_t port() const { return port_; }

    // Behaviour; may change at any time.
    void setExpectedToken(const std::string& token);  // a login with another token is refused
    void setLogin(Login mode, std::chrono::milliseconds delay = {});
    void setLoginReply(const std::string& json);  // the reply to a login it accepts, as sent
    void refuse(const std::string& method, const std::string& path);  // an error reply
    void ignore(const std::string& method, const std::string& path);  // no reply at all
    void setSilent(bool silent);                                      // answers nothing at all
    void setAnswerKeepAlive(bool answer);
    void setRefuseUpgrade(bool refuse);              // answers the handshake with 403
    void setFaders(const std::string& payload);      // payload of the fader list reply
    void setSourceList(const std::string& payload);  // payload of the source list reply

    // Actions on the open session; false when there is none or sending failed.
    bool send(const std::string& text);
    bool sendFrame(const std::string& payload, int flags);
    bool ping(const std::string& payload);
    // Bytes written on the session's socket as they are, outside any framing.
    bool sendRaw(const std::string& bytes);
    // One message of `size` bytes in fragments of at most `fragment` bytes.
    bool sendFragmented(size_t size, size_t fragment);
    void closeSession();  // a close frame, then the connection is shut down

    // Observation.
    std::vector<DhdRequest> requests() const;
    std::vector<DhdRequest> requestsOf(int connection) const;
    std::vector<std::string> pongs() const;
    int connections() const;
    int sessionsEnded() const;
    bool sessionOpen() const;

private:
    class Factory;
    class Handler;
    friend class Handler;

    void runSession(const std::shared_ptr<Poco::Net::WebSocket>& ws);
    void handleText(int connection, int flags, const std::string& text);
    void answer(const Poco::JSON::Object& request);
    bool sendLocked(Poco::Net::WebSocket& ws, const std::string& payload, int flags);

    mutable std::mutex mutex_;
    std::string expectedToken_;
    Login login_ = Login::accept;
    std::chrono::milliseconds loginDelay_{0};
    std::string loginReply_ = R"({"msgID":1,"success":true})";
    std::set<std::pair<std::string, std::string>> refused_;
    std::set<std::pair<std::string, std::string>> ignored_;
    bool silent_ = false;
    bool answerKeepAlive_ = true;
    bool refuseUpgrade_ = false;
    std::string faders_ = "{}";
    std::string sourceList_ = "{}";
    std::vector<DhdRequest> requests_;
    std::vector<std::string> pongs_;
    int connections_ = 0;
    int sessionsEnded_ = 0;
    bool closeRequested_ = false;
    // Delayed login replies: when, the text, and whether it lets the client in.
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::string text;
        bool admits = false;
    };
    std::vector<Delayed> delayed_;
    // With an expected token, the current session's requests are answered only after an accepted
    // login; before it they are refused, as a console that needs the token does.
    bool loggedIn_ = false;

    std::mutex sendMutex_;                           // one frame at a time on the socket
    std::shared_ptr<Poco::Net::WebSocket> session_;  // guarded by mutex_

    bool stopping_ = false;
    Poco::ThreadPool pool_{2, 8};
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    uint16_t port_ = 0;
};

}  // namespace lumastra::test
