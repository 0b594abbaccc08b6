// Login sessions: the digests of the session tokens, their file "ui_sessions.dat" bound to the
// password record by its tag, the session cookie, and the tests of who is local or authorised.

#include "web/UiAuth.h"
#include "web/UiAuthState.h"

#include "core/AtomicFile.h"
#include "core/Logging.h"
#include "core/NetAddress.h"
#include "web/HttpReplies.h"
#include "web/LoginGate.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace lumastra {

namespace {

using uiauth::State;
using uiauth::state;

// First line of the file. A file that starts with anything else is deleted on loading, so changing
// this text logs everyone out.
constexpr std::string_view kSessionsHeader = "lumastra-sessions-v1";
// Mixed into the file tag so that the tag is no plain digest of the password record; 24 bytes.
constexpr std::string_view kSessionsTagPrefix = "lumastra-ui-sessions-tag";
// A different prefix gives a different tag, and files written before would no longer match.
static_assert(kSessionsTagPrefix.size() == 24);
// 256 lines of 65 bytes and the two header lines fit many times over; a bigger file is no session file.
constexpr std::size_t kMaxSessionsFile = 1048576;

// 64 hex digits are the 32 bytes of a SHA-256 digest; either letter case is accepted.
bool isDigestLine(const std::string& line) {
    return line.size() == 64 && std::all_of(line.begin(), line.end(), [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Lowered because the host names it is compared with come lowered from normaliseHost.
std::string computerName() {
    return Poco::toLower(Poco::Environment::nodeName());
}

}  // namespace

namespace uiauth {

// Takes no lock itself. saveSessions calls it under stateLock, so the tag and the digests it
// writes belong to the same password.
std::string sessionsFileTag() {
    return sha256Hex(std::string(kSessionsTagPrefix) + state().passwordRecord);
}

// Replaces the list in memory with the file's. It takes no lock itself, and a missing, foreign or
// unreadable file leaves the list empty.
void loadSessions() {
    State& s = state();
    s.sessionDigests.clear();
    try {
        if (s.sessionsFilePath.empty()) return;
        const auto content = readSmallFile(s.sessionsFilePath, kMaxSessionsFile);
        if (!content) return;
        std::istringstream in(*content);
        std::string header;
        std::string tag;
        const bool haveHeader = static_cast<bool>(std::getline(in, header));
        const bool haveTag = haveHeader && static_cast<bool>(std::getline(in, tag));
        // The tag depends on the password record, so a file written under another password fails
        // here and is deleted; its logins cannot come back later.
        if (!haveTag || trimRight(header) != kSessionsHeader ||
            !constantTimeEquals(trimRight(tag), sessionsFileTag())) {
            logInformation("ui_sessions.dat is not from this password -- every login is dropped");
            ::unlink(s.sessionsFilePath.c_str());
            return;
        }
        std::string line;
        while (std::getline(in, line)) {
            line = trimRight(line);
            // A damaged line costs one login and not the whole file.
            if (isDigestLine(line)) s.sessionDigests.push_back(line);
        }
        // New sessions are appended, so the oldest stand first and go first: with 3 lines too
        // many, the first 3 are erased.
        if (s.sessionDigests.size() > kMaxSessions)
            s.sessionDigests.erase(s.sessionDigests.begin(),
                                   s.sessionDigests.end() - static_cast<std::ptrdiff_t>(kMaxSessions));
        if (!s.sessionDigests.empty())
            logInformation(std::to_string(s.sessionDigests.size()) +
                           " UI login(s) restored from ui_sessions.dat");
    } catch (const Poco::Exception& e) {
        logWarning("reading ui_sessions.dat failed: " + safeLogText(e.displayText()));
        // Drops what was read before the failure, so that a partial list is not used.
        s.sessionDigests.clear();
    } catch (const std::exception& e) {
        logWarning("reading ui_sessions.dat failed: " + safeLogText(e.what()));
        s.sessionDigests.clear();
    }
}

// sessionFileLock is taken before stateLock and held until the file is written. Two savers
// therefore write one after the other, and the later one copies the newer state, so an old list
// cannot overwrite a new one. Callers let go of stateLock first.
void saveSessions() {
    State& s = state();
    std::lock_guard fileLock(s.sessionFileLock);
    std::vector<std::string> digests;
    std::string tag;
    std::string path;
    {
        // Held for the copy alone, so session checks do not wait for the disk.
        std::lock_guard lock(s.stateLock);
        digests = s.sessionDigests;
        tag = sessionsFileTag();
        path = s.sessionsFilePath;
    }
    if (path.empty()) return;
    const std::string failed = "keeping the logins failed (they stay until the service stops): ";
    if (digests.empty()) {
        // With no logins left the file is removed. ENOENT means it was already gone, which is no
        // failure.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) logWarning(failed + std::strerror(errno));
        return;
    }
    std::string text = std::string(kSessionsHeader) + "\n" + tag + "\n";
    for (const std::string& digest : digests)
        text += digest + "\n";
    std::string error;
    if (!writeFileAtomically(path, text, &error)) logWarning(failed + safeLogText(error));
}

// Removes the watches of one login, or all of them for a null digest, and returns their callbacks.
// The caller holds stateLock and runs the callbacks through endLogins after releasing it.
EndedLogins takeLoginWatches(const std::string* digest) {
    EndedLogins ended;
    auto& watches = state().loginWatches;
    for (auto it = watches.begin(); it != watches.end();) {
        // A watch that rests on the password header has an empty digest, so ending a single
        // session leaves it alone.
        if (digest && it->second.digest != *digest) {
            ++it;
            continue;
        }
        // Moved out before erase destroys the entry.
        ended.push_back(std::move(it->second.onEnd));
        it = watches.erase(it);
    }
    return ended;
}

// Runs without stateLock, because a callback may destroy a LoginWatch, whose destructor takes that
// lock. One that throws does not keep the others from running.
void endLogins(EndedLogins ended) {
    for (auto& onEnd : ended) {
        try {
            if (onEnd) onEnd();
        } catch (...) {
            // The login is over whatever its watcher did about it.
        }
    }
}

}  // namespace uiauth

// Returns the new token, or empty text when no session was made. The generation is that of the
// password the caller checked.
std::string createSession(int32_t generation) {
    const std::string token = randomHex() + randomHex();
    // Catches random text of the wrong length, so that no short token is handed out.
    if (token.size() != 64) return {};
    // The list and the file hold the digest; the token itself goes to the caller and is not kept.
    const std::string digest = sha256Hex(token);
    State& s = state();
    uiauth::EndedLogins ended;
    {
        std::lock_guard lock(s.stateLock);
        // The password changed between its check and this point, so the login made with the old
        // one is refused.
        if (generation != s.generation) return {};
        s.sessionDigests.push_back(digest);
        // One entry was added, so removing one restores the limit. The front is the oldest login,
        // and its watches are taken while its digest still exists.
        if (s.sessionDigests.size() > kMaxSessions) {
            ended = uiauth::takeLoginWatches(&s.sessionDigests.front());
            s.sessionDigests.erase(s.sessionDigests.begin());
        }
    }
    uiauth::endLogins(std::move(ended));
    uiauth::saveSessions();
    return token;
}

void dropSession(const std::string& token) {
    if (token.empty()) return;
    const std::string digest = sha256Hex(token);
    State& s = state();
    uiauth::EndedLogins ended;
    {
        std::lock_guard lock(s.stateLock);
        const auto found = std::find_if(s.sessionDigests.begin(), s.sessionDigests.end(),
                                        [&](const std::string& d) { return constantTimeEquals(d, digest); });
        // An unknown token changes nothing, so the file is not written again.
        if (found == s.sessionDigests.end()) return;
        // Before the erase, which would leave the pointer to the digest dangling.
        ended = uiauth::takeLoginWatches(&*found);
        s.sessionDigests.erase(found);
    }
    uiauth::endLogins(std::move(ended));
    uiauth::saveSessions();
}

bool sessionValid(const std::string& token) {
    if (token.empty()) return false;
    const std::string digest = sha256Hex(token);
    State& s = state();
    std::lock_guard lock(s.stateLock);
    // In the loop the comparison stands left of ||, so a match found earlier does not skip it.
    bool found = false;
    // Every entry is compared, so the time tells nothing about where a match sits.
    for (const std::string& d : s.sessionDigests)
        found = constantTimeEquals(d, digest) || found;
    return found;
}

std::string readSessionCookie(const Poco::Net::HTTPServerRequest& request) {
    try {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        // The first cookie of each name counts. One named kSessionCookieName wins even when its
        // value is empty; "lmsa_session" is used when the other is absent.
        std::optional<std::string> current;
        std::optional<std::string> former;
        for (const auto& [name, value] : cookies) {
            if (!current && Poco::icompare(name, std::string(kSessionCookieName)) == 0) current = value;
            if (!former && Poco::icompare(name, std::string("lmsa_session")) == 0) former = value;
        }
        if (current) return *current;
        if (former) return *former;
    } catch (const std::exception&) {
    }
    return {};
}

// The token goes in unescaped, which suits the hex digits of createSession. An empty token with an
// age of 0 makes the browser delete the cookie.
std::string buildSessionCookie(const std::string& token, int32_t maxAgeSeconds) {
    return std::string(kSessionCookieName) + "=" + token +
           "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(maxAgeSeconds);
}

// Sends the same token again, so the browser counts its full lifetime from now. A login that came
// in as "lmsa_session" moves to the current cookie name this way.
void refreshSessionCookie(const Poco::Net::HTTPServerRequest& request,
                          Poco::Net::HTTPServerResponse& response) {
    const std::string token = readSessionCookie(request);
    if (!token.empty() && sessionValid(token))
        response.set("Set-Cookie", buildSessionCookie(token, kSessionCookieMaxAge));
}

bool isAuthorised(const Poco::Net::HTTPServerRequest& request) {
    if (isLocalRequest(request)) return true;
    // With no password set, a remote client is refused whatever cookie it sends.
    if (!passwordSet()) return false;
    return sessionValid(readSessionCookie(request));
}

LoginWatch::~LoginWatch() {
    // An id of 0 belongs to a watch without an entry, such as the one given to local requests.
    if (id_ == 0) return;
    State& s = state();
    std::function<void()> dropped;  // let go of outside the lock
    // Declared after dropped and so destroyed before it: the lock is free when the callback's
    // captured objects go.
    std::lock_guard lock(s.stateLock);
    const auto found = s.loginWatches.find(id_);
    // The login has already ended and its entry was taken.
    if (found == s.loginWatches.end()) return;
    dropped = std::move(found->second.onEnd);
    s.loginWatches.erase(found);
}

// Registers onEnd to be called when the request's login ends. Null means that the login no longer
// holds; the caller must not go on as if it were being watched. Local requests have no login that
// could end, so they get a watch without an entry and onEnd is dropped.
std::unique_ptr<LoginWatch> watchLogin(const Poco::Net::HTTPServerRequest& request,
                                       std::function<void()> onEnd) {
    if (isLocalRequest(request)) return std::make_unique<LoginWatch>();
    const std::string token = readSessionCookie(request);
    const std::string digest = token.empty() ? std::string() : sha256Hex(token);
    // The gate let a header through only after a check, which remembered the password: the
    // header still holds while it is the remembered password of the generation in force.
    const std::string header = request.get(std::string(kPasswordHeader), "");
    // Read before the header is checked. If the password changes in between or afterwards, the
    // number no longer equals s.generation below and the header does not count.
    const int32_t generation = passwordGeneration();
    const bool byHeader = !header.empty() && recheckRememberedPassword(header);

    State& s = state();
    std::lock_guard lock(s.stateLock);
    // From here the login is judged and registered under one lock, so it cannot end unnoticed
    // between the two.
    if (s.passwordRecord.empty()) return nullptr;
    bool bySession = false;
    for (const std::string& d : s.sessionDigests)
        bySession = (!digest.empty() && constantTimeEquals(d, digest)) || bySession;
    if (!bySession && !(byHeader && generation == s.generation)) return nullptr;
    const uint64_t id = ++s.lastLoginWatch;
    s.loginWatches.emplace(
        id, uiauth::State::LoginWatchEntry{bySession ? digest : std::string(), std::move(onEnd)});
    return std::make_unique<LoginWatch>(id);
}

bool needsPassword(const Poco::Net::HTTPServerRequest& request) {
    return !isLocalRequest(request) && !passwordSet();
}

// Needs both a loopback peer and a Host that names this computer. A local proxy that forwards a
// foreign Host is thus not taken for a local client. A failure to tell counts as not local.
bool isLocalRequest(const Poco::Net::HTTPServerRequest& request) {
    try {
        if (!isLoopbackPeer(request.clientAddress().host())) return false;
        // get throws when the header is absent, which ends in the catch below; a Host that is
        // present but empty counts as local.
        return isLocalHostName(normaliseHost(request.get("Host")));
    } catch (const Poco::Exception& e) {
        std::shared_ptr<LogThrottle> throttle;
        {
            uiauth::State& s = uiauth::state();
            std::lock_guard lock(s.stateLock);
            // The shared pointer is copied under the lock, which keeps the throttle alive while
            // the line is logged without it.
            throttle = s.unjudgedRequestLog;
        }
        if (auto line = throttle->admit("clientAddress() failed: " + safeLogText(e.displayText())))
            uiauth::logWarning(*line);
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// Judges the name alone and says nothing about the peer, which isLocalRequest tests first.
bool isLocalHostName(const std::string& host) {
    try {
        if (host.empty()) return true;
        Poco::Net::IPAddress literal;
        // A literal address involves no name that could belong to another host, so it is accepted
        // whatever its value.
        if (Poco::Net::IPAddress::tryParse(host, literal)) return true;
        constexpr std::string_view suffix = ".localhost";
        // "app.localhost" has 13 characters and its last 10 match the suffix. The size test
        // rejects ".localhost" with nothing in front.
        if (host == "localhost" || (host.size() > suffix.size() &&
                                    host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
            return true;
        const std::string name = computerName();
        // A computer named "box" answers to "box" and "box.local". Without the test for an empty
        // name, the host ".local" would match.
        return !name.empty() && (host == name || host == name + ".local");
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace lumastra
