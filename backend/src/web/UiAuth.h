#pragma once

// UI authentication: the one UI password, the login sessions of browsers on other computers and
// the throttling of password attempts. Free functions over one process-wide state; every
// function may be called from any HTTP worker thread once initUiAuth has run at start-up.
//
// Locks of the state (never two at once, except the session file lock, which is always taken
// before the state lock): the state lock (password record, generation, session digests, paths),
// the remember lock (the last accepted password's keyed digest), the session file lock (rewrites
// of "ui_sessions.dat") and each LoginThrottle's own lock. No lock is held while PBKDF2 runs.
//
// Messages go to the logger "UiAuth". No password, token, digest or tag is ever logged.

#include "core/KeyedLogThrottle.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumastra {

// ---------------------------------------------------------------------------------------------
// Password (UiPassword.cpp)

inline constexpr int kPasswordIterations = 200000;
inline constexpr std::string_view kPasswordPolicyText = "at least 8 characters, including a capital letter";

// Loads the password record from the given file ("ui_password.dat" in the settings folder) and the
// stored login sessions from "ui_sessions.dat" beside it. Called once at start-up, before the HTTP
// server opens. A file that is missing, malformed, a link or no plain file leaves no password set;
// it is never rewritten here.
void initUiAuth(const std::string& passwordFilePath);

bool passwordSet();
// Raised by every password change (set or clear); never lowered.
int32_t passwordGeneration();

// A new password needs at least 8 bytes, one of them an ASCII capital letter.
bool meetsPasswordPolicy(std::string_view candidate);

// Sets a new password (empty text: clears it), ends every login session and writes the password
// file (0600, atomically) or removes it. The new state holds in memory even when writing failed;
// the result tells whether the change was kept on disk. Does not apply the policy.
bool setPassword(const std::string& password);

// The slow check of a candidate against the password record (PBKDF2); remembers an accepted one.
bool checkPassword(const std::string& candidate);
// The fast check: the candidate is the last accepted password and no change happened since.
bool recheckRememberedPassword(const std::string& candidate);

// One line "pbkdf2$<iterations>$<salt>$<hash>". The salt's characters are the salt as they stand.
struct PasswordRecord {
    int32_t iterations = 0;
    std::string salt;
    std::string hash;
};
std::optional<PasswordRecord> parsePasswordRecord(std::string_view line);

// Lower-case hex of PBKDF2-HMAC-SHA256 (32-byte key) of the password's and the salt's bytes.
// Throws a Poco::Exception when the crypto library fails.
std::string pbkdf2Hex(std::string_view password, std::string_view salt, int iterations);
// Lower-case hex of HMAC-SHA256 with the key text's bytes as the key.
std::string hmacSha256Hex(std::string_view key, std::string_view message);
// Lower-case hex of SHA-256 of the text's bytes.
std::string sha256Hex(std::string_view text);
// 32 lower-case hex characters of a random (version 4) UUID without its dashes; empty text when
// the random source failed (logged).
std::string randomHex();
// Equal lengths and every byte equal; the time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Login sessions (LoginSessions.cpp)

inline constexpr std::string_view kSessionCookieName = "lumastra_session";
inline constexpr int32_t kSessionCookieMaxAge = 34560000;  // 400 days, renewed on every API request
inline constexpr std::size_t kMaxSessions = 256;

// A new session for a password check that began at the given generation: its token (the only copy;
// the service keeps its SHA-256 digest), or empty text when the password changed since or no random
// token could be made. The oldest session goes when there would be more than kMaxSessions.
std::string createSession(int32_t generation);
void dropSession(const std::string& token);
bool sessionValid(const std::string& token);

// The token of the "lumastra_session" cookie (the older name "lmsa_session" in its absence), or empty.
std::string readSessionCookie(const Poco::Net::HTTPServerRequest& request);
// The "Set-Cookie" value for the token with the given lifetime (0: the browser deletes it).
std::string buildSessionCookie(const std::string& token, int32_t maxAgeSeconds);
// Sends a valid session's cookie again with a fresh lifetime; leaves the response alone otherwise.
void refreshSessionCookie(const Poco::Net::HTTPServerRequest& request,
                          Poco::Net::HTTPServerResponse& response);

// From this computer (needs nothing), or a password is set and the request has a valid session.
bool isAuthorised(const Poco::Net::HTTPServerRequest& request);

// A watch on the login a request came in on; dropping it ends the watch.
class LoginWatch {
public:
    explicit LoginWatch(uint64_t id = 0) : id_(id) {}
    ~LoginWatch();
    LoginWatch(const LoginWatch&) = delete;
    LoginWatch& operator=(const LoginWatch&) = delete;

private:
    uint64_t id_;  // 0: watches nothing
};

// For a request the login gate let through, whose reply lasts (an event stream, a proxied stream):
// onEnd runs once, on the thread that ends the login, when the request's session ends (logout,
// pushed out by newer sessions, a password change) or, for a request let in by the password
// header, when the password changes. A request from this computer needs no login, so nothing ends it. None when the login
// has ended already (onEnd is not called then).
std::unique_ptr<LoginWatch> watchLogin(const Poco::Net::HTTPServerRequest& request,
                                       std::function<void()> onEnd);

// From another computer while no password is set: refused whatever it carries.
bool needsPassword(const Poco::Net::HTTPServerRequest& request);
// A loopback peer whose "Host" names this computer (empty, an address literal, localhost or
// *.localhost, the computer's name or that name + ".local"). A loopback connection whose Host
// names another machine is a browser reaching us through a name that resolved here (or a proxy
// passing the browser's Host on): not local.
bool isLocalRequest(const Poco::Net::HTTPServerRequest& request);
// The Host part of that test, for a name already reduced by normaliseHost.
bool isLocalHostName(const std::string& host);

// ---------------------------------------------------------------------------------------------
// Login attempts and throttling (LoginThrottle.cpp)

struct LoginResult {
    enum Status : int32_t { Ok = 0, LockedOut = 1, Busy = 2, WrongPassword = 3, NoSession = 4 };
    Status status = WrongPassword;
    int32_t retryAfter = 0;  // LockedOut: whole seconds left + 1
    std::string token;       // Ok with a session asked for
};

// Failure records per client address and the limit of slow checks at once. The service uses one
// process-wide instance (attemptLogin); tests make their own with a clock and checks of their own.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Check = std::function<bool(const std::string&)>;

    static constexpr int kMaxChecksAtOnce = 4;
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::seconds kWindow{600};
    static constexpr std::chrono::seconds kMaxLock{60};
    static constexpr std::size_t kSweepAbove = 512;

    explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now, Check check = checkPassword,
                           Check recheck = recheckRememberedPassword);

    // One offer of the password by a client address. The source is called at most once, and only
    // when the address is not locked out; what it throws reaches the caller, nothing counted. The
    // lock is looked at again once the password is read: a client that holds its body back while
    // its other attempts fail gets no check that a lock begun meanwhile forbids. The label follows
    // the address in the failure warning.
    LoginResult attempt(const std::string& clientAddress, const std::function<std::string()>& passwordSource,
                        const std::string& logLabel, bool createSession);

    // Addresses with a failure record (stale ones included until swept).
    std::size_t entries() const;

    // Writes every failure line still held back, each address's with its count (at stop, once no
    // attempt can come any more): after it, every failure is on exactly one line.
    void writeHeldBackFailures();

private:
    struct Entry {
        int32_t failures = 0;
        Clock::time_point lastFailure{};
        Clock::time_point lockedUntil{};
    };
    bool stale(const Entry& entry, Clock::time_point now) const;
    // The whole seconds (+1) the address is still locked out for; none when it is not. Forgets a
    // stale entry.
    std::optional<int32_t> lockedOut(const std::string& clientAddress);
    void recordFailure(const std::string& clientAddress);

    const std::function<Clock::time_point()> now_;
    const Check check_;
    const Check recheck_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::atomic<int32_t> checksInProgress_{0};
    // Wrong passwords could fill the log at will: one line per address and window, each with the
    // count of its own address's failures held back. What an address held back is written with
    // the next failure line of any address once its window is over, and at stop.
    KeyedLogThrottle failureLog_;
};

// The service's own throttle.
LoginThrottle& processLoginThrottle();
LoginResult attemptLogin(const std::string& clientAddress, const std::function<std::string()>& passwordSource,
                         const std::string& logLabel, bool createSession);

}  // namespace lumastra
