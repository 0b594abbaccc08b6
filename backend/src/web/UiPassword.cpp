// The UI password: its record and file, the policy, setting and clearing, the slow and the fast
// check, and the digest and random functions of the whole UI authentication component.

#include "web/UiAuth.h"
#include "web/UiAuthState.h"

#include "core/AtomicFile.h"
#include "core/Logging.h"
#include "platform/LowPriorityThread.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lumastra {

namespace uiauth {

// Turns a typed password into a salted, slowly derived record, keeps that record in memory and on
// disk, and answers login checks against it. initUiAuth loads the record before the stored
// sessions; setPassword later swaps it, empties the session list and raises the generation, all
// under the state lock. checkPassword derives the hash outside the locks and, on a match, leaves a
// keyed digest that recheckRememberedPassword can compare cheaply until the generation moves on.
// State is one function-local static, so it is built on first use and shared by the whole
// component.
State& state() {
    static State theState;
    return theState;
}

Poco::Logger& logger() {
    return Poco::Logger::get("UiAuth");
}

// The default argument in the declaration is evaluated at the call site, so the log names the
// caller's file and line. A wrapper around this function must pass its own `where` on, or its own
// line is logged instead.
void logInformation(const std::string& text, std::source_location where) {
    logger().information(text, where.file_name(), static_cast<int>(where.line()));
}

void logWarning(const std::string& text, std::source_location where) {
    logger().warning(text, where.file_name(), static_cast<int>(where.line()));
}

void logError(const std::string& text, std::source_location where) {
    logger().error(text, where.file_name(), static_cast<int>(where.line()));
}

// Leading and inner blanks stay: " a b \r\n" becomes " a b". Text made up of these four characters
// alone gives an empty string.
std::string trimRight(std::string_view text) {
    const auto end = text.find_last_not_of("\n\r \t");
    return std::string(end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1));
}


}  // namespace uiauth

namespace {

using uiauth::State;
using uiauth::state;

// A record is one short line; anything longer is no record.
constexpr std::size_t kMaxPasswordFile = 4096;

// Two lowercase digits per byte, high half first: 0xa7 becomes "a7", and 32 bytes become 64
// characters. Digests are compared as text, so the case must stay the same everywhere.
std::string toHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

// Takes the generation that the caller read together with the record, not the present one. If the
// password changes during the slow derivation, the digest is stored under the old number and
// recheckRememberedPassword rejects it.
void rememberPassword(const std::string& password, int32_t generation) {
    State& s = state();
    std::lock_guard lock(s.rememberLock);
    // The key is made once and then lives only in this process's memory.
    if (s.rememberKey.empty()) s.rememberKey = randomHex() + randomHex();
    // Without random bytes nothing is remembered, and each check has to take the slow way.
    if (s.rememberKey.empty()) return;
    s.rememberedDigest = hmacSha256Hex(s.rememberKey, password);
    s.rememberedGeneration = generation;
}

// The caller holds the state lock.
bool persistPassword() {
    State& s = state();
    if (s.passwordFilePath.empty()) return false;
    if (s.passwordRecord.empty()) {
        // A file that is already gone counts as removed, so clearing a password that was never
        // stored succeeds.
        if (::unlink(s.passwordFilePath.c_str()) != 0 && errno != ENOENT) {
            uiauth::logWarning("could not remove password file: " + std::string(std::strerror(errno)));
            return false;
        }
        return true;
    }
    std::string error;
    if (!writeFileAtomically(s.passwordFilePath, s.passwordRecord, &error)) {
        uiauth::logError("persisting password failed: " + safeLogText(error));
        return false;
    }
    return true;
}

}  // namespace

// Holds the state lock to the end, as loadSessions requires. A missing, unreadable or malformed
// record leaves the password unset instead of stopping the start.
void initUiAuth(const std::string& passwordFilePath) {
    State& s = state();
    std::lock_guard lock(s.stateLock);
    s.passwordFilePath = passwordFilePath;
    s.passwordRecord.clear();
    s.unjudgedRequestLog = std::make_shared<LogThrottle>();
    try {
        if (auto content = readSmallFile(passwordFilePath, kMaxPasswordFile)) {
            const std::string line = uiauth::trimRight(*content);
            // The line is stored only if it parses. A file of nothing but blanks counts as no
            // password and gives no warning.
            if (parsePasswordRecord(line)) {
                s.passwordRecord = line;
            } else if (!line.empty()) {
                uiauth::logWarning("ui_password.dat is malformed -- ignoring it, login stays disabled");
            }
        }
    } catch (const std::exception& e) {
        uiauth::logWarning("reading password file failed: " + safeLogText(e.what()));
        s.passwordRecord.clear();
    }
    if (passwordFilePath.empty()) {
        s.sessionsFilePath.clear();
    } else {
        Poco::Path sessions(passwordFilePath);
        // Replaces only the last path component: "/data/ui_password.dat" leads to
        // "/data/ui_sessions.dat".
        sessions.setFileName("ui_sessions.dat");
        s.sessionsFilePath = sessions.toString();
    }
    // Must follow the record and the path set above, because the sessions file's tag belongs to
    // the record in force.
    uiauth::loadSessions();
    if (!s.passwordRecord.empty())
        uiauth::logInformation("UI password is set -- remote access requires login (loopback stays exempt)");
    else
        uiauth::logInformation("No UI password set -- remote access is denied until set on localhost");
}

bool passwordSet() {
    State& s = state();
    std::lock_guard lock(s.stateLock);
    return !s.passwordRecord.empty();
}

int32_t passwordGeneration() {
    State& s = state();
    std::lock_guard lock(s.stateLock);
    return s.generation;
}

// Counts bytes, not characters, and accepts only A to Z as capitals: "passworD" passes,
// "password1" does not. setPassword does not call this, so a caller that wants the policy must ask
// first.
bool meetsPasswordPolicy(std::string_view candidate) {
    if (candidate.size() < 8) return false;
    for (const char c : candidate) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

// An empty password clears the record. A false from the salt or the hashing leaves everything as
// it was; a false from persisting comes after the new record has taken effect in memory.
bool setPassword(const std::string& password) {
    State& s = state();
    std::string record;
    if (!password.empty()) {
        const std::string salt = randomHex();
        if (salt.empty()) return false;
        std::string hash;
        try {
            // Derived before the state lock is taken, so that other requests need not wait for the
            // slow hash.
            runAtLowPriority([&] { hash = pbkdf2Hex(password, salt, kPasswordIterations); });
        } catch (const Poco::Exception& e) {
            uiauth::logError("hashing the password failed: " + safeLogText(e.displayText()));
            return false;
        }
        record = "pbkdf2$" + std::to_string(kPasswordIterations) + "$" + salt + "$" + hash;
    }
    bool persisted = false;
    {
        std::lock_guard lock(s.stateLock);
        s.passwordRecord = record;
        s.sessionDigests.clear();
        // Raised under the same lock as the record, so that checkPassword reads a matching pair;
        // this also outdates the remembered digest.
        ++s.generation;
        persisted = persistPassword();
        if (persisted) {
            uiauth::logInformation(record.empty() ? "UI password cleared -- login disabled"
                                                  : "UI password set -- remote access now requires login");
        }
    }
    // The block above has released the state lock, which saveSessions takes itself; the mutex is
    // not recursive.
    uiauth::saveSessions();
    return persisted;
}

bool checkPassword(const std::string& candidate) {
    State& s = state();
    std::string record;
    int32_t generation = 0;
    {
        // Copies both values at one moment, then lets go of the lock for the derivation.
        std::lock_guard lock(s.stateLock);
        record = s.passwordRecord;
        generation = s.generation;
    }
    if (record.empty()) return false;
    const auto parsed = parsePasswordRecord(record);
    if (!parsed) return false;
    std::string derived;
    try {
        // Salt and iteration count come from the record, so one written with a count other than
        // kPasswordIterations can still be checked.
        runAtLowPriority([&] { derived = pbkdf2Hex(candidate, parsed->salt, parsed->iterations); });
    } catch (const Poco::Exception& e) {
        uiauth::logWarning("password check failed: " + safeLogText(e.displayText()));
        return false;
    }
    if (!constantTimeEquals(derived, parsed->hash)) return false;
    rememberPassword(candidate, generation);
    return true;
}

// False means only that this password is not the remembered one; checkPassword may still accept
// it. The state lock is released before the remember lock is taken, so the two are not held
// together here.
bool recheckRememberedPassword(const std::string& candidate) {
    const int32_t generation = passwordGeneration();
    std::string key;
    std::string digest;
    {
        State& s = state();
        std::lock_guard lock(s.rememberLock);
        // Both generations start at 0, so the number alone cannot show that a digest was ever
        // stored.
        if (s.rememberedDigest.empty() || s.rememberedGeneration != generation) return false;
        key = s.rememberKey;
        digest = s.rememberedDigest;
    }
    return constantTimeEquals(hmacSha256Hex(key, candidate), digest);
}

// "pbkdf2$1000$ab$cd" gives 1000 iterations, salt "ab" and hash "cd". An empty field or a missing
// separator gives no record.
std::optional<PasswordRecord> parsePasswordRecord(std::string_view line) {
    constexpr std::string_view scheme = "pbkdf2$";
    if (line.size() <= 6 || line.substr(0, scheme.size()) != scheme) return std::nullopt;
    const std::string_view rest = line.substr(scheme.size());
    const auto first = rest.find('$');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = rest.find('$', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    PasswordRecord record;
    const std::string iterations(rest.substr(0, first));
    record.salt = std::string(rest.substr(first + 1, second - first - 1));
    const std::string_view hash = rest.substr(second + 1);
    // The hash runs to the first line feed or the end, so a further '$' would stay part of it.
    record.hash = std::string(hash.substr(0, hash.find('\n')));
    if (iterations.empty() || record.salt.empty() || record.hash.empty()) return std::nullopt;

    // Like a standard string-to-integer conversion: leading blanks and a sign, then digits;
    // what follows the digits is ignored.
    const char* begin = iterations.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    if (value <= 0) return std::nullopt;
    record.iterations = static_cast<int32_t>(value);
    return record;
}

// The salt goes in as its text characters, not decoded from hex; decoding it would invalidate
// stored records. The result is 64 digits.
std::string pbkdf2Hex(std::string_view password, std::string_view salt, int iterations) {
    std::array<unsigned char, 32> key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
        throw Poco::RuntimeException("PBKDF2-HMAC-SHA256 failed");
    return toHex(key.data(), key.size());
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size))
        throw Poco::RuntimeException("HMAC-SHA256 failed");
    // The buffer fits the largest digest; `size` limits the text to the 32 bytes that SHA-256
    // fills.
    return toHex(mac.data(), size);
}

std::string sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw Poco::RuntimeException("SHA-256 failed");
    return toHex(digest.data(), size);
}

// Gives 32 hex digits without dashes, or an empty string on failure, which callers must test for.
std::string randomHex() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        const unsigned long code = ERR_get_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        uiauth::logError(std::string("random generation failed: ") + (reason ? reason : "no random bytes"));
        return {};
    }
    // The version and variant bits of a random UUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    // With this, digit 13 is 4 and digit 17 is one of 8, 9, a or b, which leaves 122 random bits.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return toHex(bytes.data(), bytes.size());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty texts count as equal, so callers must rule out an empty expected value themselves,
    // as parsePasswordRecord does for the hash.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumastra
