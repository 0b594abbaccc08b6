/*
 * Turns a secret into a text that can be stored, and back. protect and unprotect share one path:
 * read the machine id, read the key file, derive the working key from both, then run AES-256-GCM
 * with the member name as associated data. Only protect goes on to createKeyFile when the key
 * cannot be read. The helpers report failure by returning false with an error text, which ends up
 * in Result. An object holds just two paths, so the id and the key are read afresh on each call.
 */
#include "platform/DataProtection.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace lumastra {

namespace {

// Length of the key file and also of the derived AES-256 key.
constexpr std::size_t kKeySize = 32;
// Nonce and tag add 28 bytes to a secret: 10 bytes of plain text become 38, which base64 writes as
// 52 characters after the marker.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Goes into the key derivation, so with another text here the values already stored would no
// longer open.
constexpr std::string_view kHkdfInfo = "lumastra settings secret v1";

// Key material that is wiped when it goes out of scope.
struct Key {
    std::array<unsigned char, kKeySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string errnoText(int err) {
    return std::strerror(err);
}

// Closes a descriptor on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Fills key only when the file holds exactly kKeySize bytes. O_NOFOLLOW makes the open fail when
// the key's name is a symbolic link.
bool readExactKey(const std::string& path, Key& key, std::string& error) {
    Fd f;
    // Non-blocking, so that a named pipe in the key's place cannot hold up loading or saving.
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0) {
        error = errno == ENOENT ? "no key file " + std::string(DataProtection::kKeyFileName)
                                : std::string(DataProtection::kKeyFileName) + ": " + errnoText(errno);
        return false;
    }
    struct stat st {};
    // Tested on the open descriptor rather than by path, so the file checked is the file read.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "key file " + std::string(DataProtection::kKeyFileName) + " is not a plain file";
        return false;
    }
    // One byte more than a key, so that a longer file shows as damaged.
    std::array<unsigned char, kKeySize + 1> buf{};
    std::size_t got = 0;
    // read may return less than asked for, so this repeats until the end of the file or a full
    // buffer. A 31-byte file stops at 31 and a 40-byte file at 33; both count as damaged.
    while (got < buf.size()) {
        ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string(DataProtection::kKeyFileName) + ": " + errnoText(errno);
            OPENSSL_cleanse(buf.data(), buf.size());
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bool ok = got == kKeySize;
    if (ok)
        std::memcpy(key.bytes.data(), buf.data(), kKeySize);
    else
        error = "key file " + std::string(DataProtection::kKeyFileName) + " is damaged";
    // Wipes the stack copy on success and failure alike. The optimiser may drop a plain memset of
    // a buffer that is not used again, but not this call.
    OPENSSL_cleanse(buf.data(), buf.size());
    return ok;
}

// write may take only part of the data or be interrupted by a signal, so each round goes on from
// where the last one stopped.
bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the key file. It is written in full under a temporary name and then linked to its final name,
// which fails when the name exists: a process that loses the race reads the winner's key and never
// sees a half-written file.
bool createKeyFile(const std::string& path, Key& key, std::string& error) {
    const std::string name(DataProtection::kKeyFileName);
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        error = "no random bytes for a new key";
        return false;
    }
    std::array<unsigned char, 8> tag{};
    RAND_bytes(tag.data(), static_cast<int>(tag.size()));
    std::ostringstream tmpName;
    tmpName << path << ".tmp-" << ::getpid() << '-';
    for (unsigned char c : tag)
        tmpName << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    const std::string tmp = tmpName.str();

    {
        Fd f;
        // O_EXCL turns a temporary name that already exists into an error instead of writing over
        // that file.
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f.fd < 0) {
            error = "cannot create " + name + ": " + errnoText(errno);
            return false;
        }
        // Synced before the link below, so that after a crash the final name does not stand for
        // contents that never reached the disk.
        bool ok = writeAll(f.fd, key.bytes.data(), key.bytes.size()) && ::fsync(f.fd) == 0;
        int err = errno;
        int fd = f.fd;
        // Taken away from the guard because close is called by hand here: its result can reveal a
        // late write error, and closing the same number twice could hit a descriptor opened
        // meanwhile.
        f.fd = -1;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(tmp.c_str());
            error = "cannot write " + name + ": " + errnoText(err);
            return false;
        }
    }

    int linked = ::link(tmp.c_str(), path.c_str());
    // Saved before unlink can change errno. After a successful link the file lives on under its
    // final name, and only the temporary name is removed.
    int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        // The key on disk replaces the random one made above. A damaged file that already has the
        // name also leads here, so it is reported and not overwritten.
        if (err == EEXIST) return readExactKey(path, key, error);
        error = "cannot create " + name + ": " + errnoText(err);
        return false;
    }
    // Make the new name durable before any secret depends on it.
    std::string folder = Poco::Path(path).parent().toString();
    Fd dir;
    // A key path without a folder part gives an empty text, which means the working directory.
    dir.fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
    return true;
}

bool readMachineId(const std::string& path, std::string& id, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "no machine id";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    id = text.str();
    const char* blanks = " \t\r\n";
    auto first = id.find_first_not_of(blanks);
    if (first == std::string::npos) {
        error = "the machine id is empty";
        return false;
    }
    // Trimmed because the id serves as the salt: with or without a line break at the end of the
    // file, the derived key is the same.
    id = id.substr(first, id.find_last_not_of(blanks) - first + 1);
    return true;
}

// Equal inputs give an equal key, which is how unprotect gets the key that protect used without it
// being stored anywhere.
bool deriveKey(const Key& fileKey, const std::string& machineId, Key& out, std::string& error) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) {
        error = "HKDF not available";
        return false;
    }
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  &EVP_KDF_CTX_free);
    if (!ctx) {
        error = "HKDF not available";
        return false;
    }
    // The parameter constructors take non-const pointers and do not copy the data, so these local
    // copies must live until the derive call. The size 0 given for the digest name means that its
    // length is measured up to the terminator.
    char digest[] = "SHA256";
    std::string info(kHkdfInfo);
    std::string salt = machineId;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(fileKey.bytes.data()), fileKey.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) {
        error = "key derivation failed";
        return false;
    }
    return true;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string toBase64(const std::vector<unsigned char>& bytes) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    // The encoder breaks lines by default, and fromBase64 refuses a text with line breaks.
    enc.rdbuf()->setLineLength(0);
    enc.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Writes the last incomplete group with its padding; taking the text before this could lose
    // its end.
    enc.close();
    return out.str();
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text) {
    // The decoder would skip white space; a stored form never holds any.
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return std::nullopt;
    try {
        std::istringstream in{std::string(text)};
        Poco::Base64Decoder dec(in);
        // These iterators read the stream buffer directly, so an exception thrown by the decoder
        // reaches the catch below instead of becoming a stream state.
        std::string raw((std::istreambuf_iterator<char>(dec)), std::istreambuf_iterator<char>());
        if (dec.bad()) return std::nullopt;
        return std::vector<unsigned char>(raw.begin(), raw.end());
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

DataProtection::DataProtection(std::string settingsFolder, std::string machineIdPath)
    : machineIdPath_(std::move(machineIdPath)) {
    Poco::Path path;
    // makeDirectory marks the last part as a folder. Without it, setFileName would replace that
    // part: "/srv/app" would give "/srv/secret.key" instead of "/srv/app/secret.key".
    if (!settingsFolder.empty()) path = Poco::Path(settingsFolder).makeDirectory();
    path.setFileName(std::string(kKeyFileName));
    keyFilePath_ = path.toString();
}

std::string DataProtection::keyRequirement() {
    // The effective user is the one that new files belong to. If the name lookup fails, the text
    // has just "uid 1001"; otherwise it reads like "svc (uid 1001)".
    const uid_t uid = ::geteuid();
    std::string user = "uid " + std::to_string(uid);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        user = std::string(found->pw_name) + " (" + user + ")";
    return "it must be a plain file of " + std::to_string(kKeySize) + " bytes owned by the service's user " +
           user + " with mode 0600";
}

DataProtection::Result DataProtection::protect(std::string_view plain, std::string_view member) const {
    Result result;
    std::string machineId;
    Key fileKey, key;
    // Read first, so that without a machine id the call ends before a key file is made.
    if (!readMachineId(machineIdPath_, machineId, result.error)) return result;
    if (!readExactKey(keyFilePath_, fileKey, result.error)) {
        // createKeyFile leaves error alone when it succeeds, so the reason of the failed read has
        // to go here or it would accompany a good value.
        result.error.clear();
        if (!createKeyFile(keyFilePath_, fileKey, result.error)) return result;
    }
    if (!deriveKey(fileKey, machineId, key, result.error)) return result;

    std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
    // A new nonce for each call, because GCM must not use one twice with the same key. Sealing the
    // same secret twice therefore gives two different texts.
    if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
        result.error = "no random bytes for a nonce";
        return result;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The order matters: cipher, nonce length, key and nonce, associated data (the update without
    // an output buffer), then the text. The tag can be fetched only after the final step. GCM
    // ciphertext is as long as its plain text, so the tag begins at kNonceSize + plain.size().
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), out.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(member.data()),
                          static_cast<int>(member.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out.data() + kNonceSize + plain.size()) == 1;
    if (!ok) {
        result.error = "encryption failed";
        return result;
    }
    result.value = std::string(kMarker) + toBase64(out);
    return result;
}

DataProtection::Result DataProtection::unprotect(std::string_view stored, std::string_view member) const {
    Result result;
    if (!isProtected(stored)) {
        result.error = "not a protected text";
        return result;
    }
    auto bytes = fromBase64(stored.substr(kMarker.size()));
    // The minimum of 28 bytes keeps the subtraction for cipherSize from wrapping around; exactly
    // 28 bytes give a cipherSize of 0.
    if (!bytes || bytes->size() < kNonceSize + kTagSize) {
        result.error = "the protected text is damaged";
        return result;
    }
    std::string machineId;
    Key fileKey, key;
    if (!readMachineId(machineIdPath_, machineId, result.error)) return result;
    // A missing key is an error here, since a new random key could not open a text sealed with the
    // old one.
    if (!readExactKey(keyFilePath_, fileKey, result.error)) return result;
    if (!deriveKey(fileKey, machineId, key, result.error)) return result;

    const std::size_t cipherSize = bytes->size() - kNonceSize - kTagSize;
    std::vector<unsigned char> plain(cipherSize + 1);  // never empty, so data() is always valid
    unsigned char* tag = bytes->data() + kNonceSize + cipherSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0, finalLen = 0;
    // Mirrors the steps of protect. What lands in plain is unverified until the final call, and
    // the expected tag must be set before that call.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes->data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(member.data()),
                          static_cast<int>(member.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, bytes->data() + kNonceSize,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
    // The tag check: another computer, another key file, another member or a changed text all end here.
    if (!ok || EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &finalLen) != 1) {
        // The bytes are already decrypted at this point, so they are wiped rather than handed out
        // when the check fails.
        OPENSSL_cleanse(plain.data(), plain.size());
        result.error = "it was protected on another computer or with another key, or it was changed";
        return result;
    }
    // The final step adds no bytes in GCM, so the length equals cipherSize and the spare byte
    // stays out of the result.
    result.value =
        std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(len + finalLen));
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

}  // namespace lumastra
