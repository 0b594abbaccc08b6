#include "web/EmbeddedFiles.h"

#include "core/Logging.h"
#include "web/EmbeddedFileRows.h"
#include "web/HttpReplies.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <unordered_map>

namespace lumastra {

namespace {

using Table = std::unordered_map<std::string_view, EmbeddedFile>;

Table initEmbeddedFiles() {
    Table table;
    for (std::size_t i = 0; i < embedded::kFileRowCount; ++i) {
        const embedded::FileRow& row = embedded::kFileRows[i];
        table.emplace(row.path, EmbeddedFile{row.data, row.size, row.contentType, row.immutable, row.gzip});
    }
    return table;
}

const Table& table() {
    static const Table files = initEmbeddedFiles();
    return files;
}

// Filled during static initialisation, before the service starts.
[[maybe_unused]] const bool kTableFilled = (table(), true);

std::atomic<bool> compressedIndexReported{false};

// Sends one finished reply, its head and body in one write: the library's reply stream would
// send the body in pieces of 4 KiB, one system call and one segment each. HEAD gets the head
// only. A request that is not the HTTP server's own has no socket here and goes through the
// reply stream. A client that went away meanwhile is no error. On a connection of the waiting
// room the send does not wait for the client: what it does not take at once is held, and the
// room writes it.
void writeBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, const char* data,
               std::size_t size) {
    try {
        auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
        if (!served) {
            response.send().write(data, static_cast<std::streamsize>(size)).flush();
            return;
        }
        std::ostringstream headText;
        response.write(headText);
        const std::string head = headText.str();
        const std::size_t bodySize = request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD ? 0 : size;
        Poco::Net::StreamSocket& socket = served->socket();
        std::size_t sent = 0;
        while (sent < head.size() + bodySize) {
            Poco::Net::SocketBufVec pieces;
            if (sent < head.size())
                pieces.push_back(Poco::Net::Socket::makeBuffer(const_cast<char*>(head.data()) + sent,
                                                                head.size() - sent));
            const std::size_t bodySent = sent > head.size() ? sent - head.size() : 0;
            if (bodySent < bodySize)
                pieces.push_back(Poco::Net::Socket::makeBuffer(const_cast<char*>(data) + bodySent,
                                                                bodySize - bodySent));
            const int n = socket.sendBytes(pieces);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    } catch (const Poco::IOException&) {
    } catch (const Poco::TimeoutException&) {
    }
}

}  // namespace

std::optional<EmbeddedFile> findEmbeddedFile(std::string_view path) {
    const auto found = table().find(path);
    if (found == table().end()) return std::nullopt;
    return found->second;
}

std::vector<unsigned char> unscrambleEmbeddedFile(const EmbeddedFile& file) {
    std::vector<unsigned char> plain(file.size);
    // Whole rows of the table in 8-byte words, then the bytes of the last, partial row: a byte
    // loop over the running index cost a tenth of the service's time on a script reply.
    constexpr std::uint64_t kRow = sizeof embedded::kScrambleTable;
    constexpr std::uint64_t kWord = sizeof(std::uint64_t);
    std::uint64_t key[kRow / kWord];
    std::memcpy(key, embedded::kScrambleTable, kRow);
    const std::uint64_t whole = file.size - file.size % kRow;
    for (std::uint64_t at = 0; at < whole; at += kRow) {
        for (std::uint64_t k = 0; k < kRow / kWord; ++k) {
            std::uint64_t word;
            std::memcpy(&word, file.data + at + k * kWord, kWord);
            word ^= key[k];
            std::memcpy(plain.data() + at + k * kWord, &word, kWord);
        }
    }
    for (std::uint64_t j = 0; whole + j < file.size; ++j)
        plain[whole + j] = static_cast<unsigned char>(file.data[whole + j] ^ embedded::kScrambleTable[j]);
    return plain;
}

// ---------------------------------------------------------------------------------------------
// One file

EmbeddedFileHandler::EmbeddedFileHandler(EmbeddedFile file) : file_(file) {}

void EmbeddedFileHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response) {
    const std::vector<unsigned char> plain = unscrambleEmbeddedFile(file_);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(file_.contentType);
    response.setContentLength64(static_cast<Poco::Int64>(plain.size()));
    // The encodings the request accepts are not consulted: every browser takes gzip.
    if (file_.gzip) response.set("Content-Encoding", "gzip");
    response.set("Cache-Control",
                 file_.immutable ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate");
    response.set("Content-Security-Policy", kUiContentSecurityPolicy);
    writeBody(request, response, reinterpret_cast<const char*>(plain.data()), plain.size());
}

// ---------------------------------------------------------------------------------------------
// The index page

bool isTopLevelNavigation(const Poco::Net::HTTPServerRequest& request) {
    const std::string dest = Poco::toLower(request.get("Sec-Fetch-Dest", ""));
    const std::string mode = Poco::toLower(request.get("Sec-Fetch-Mode", ""));
    return (dest.empty() || dest == "document") && (mode.empty() || mode == "navigate");
}

std::unique_ptr<Poco::Net::HTTPRequestHandler> indexHandlerFor(const Poco::Net::HTTPServerRequest& request,
                                                               const EmbeddedFile& index,
                                                               const IndexLogin& login) {
    if (request.getMethod() != "GET" || !isTopLevelNavigation(request) || !login.access)
        return std::make_unique<EmbeddedFileHandler>(index);
    // A wrong, missing or throttled header password gets the plain page: the login has counted
    // the attempt already, and an error page would only break the embedding client's frame.
    const IndexAccess access = login.access(request);
    if (!access.granted) return std::make_unique<EmbeddedFileHandler>(index);
    logUiOpened(clientIp(request));
    std::string cookie;
    if (!access.sessionToken.empty() && login.sessionCookie)
        cookie = login.sessionCookie(access.sessionToken);
    return std::make_unique<ShellHandler>(index, std::move(cookie));
}

ShellHandler::ShellHandler(EmbeddedFile index, std::string sessionCookie)
    : index_(index), fallback_(index), sessionCookie_(std::move(sessionCookie)) {}

void ShellHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response) {
    if (!sessionCookie_.empty()) response.set("Set-Cookie", sessionCookie_);
    if (index_.gzip) {
        if (!compressedIndexReported.exchange(true))
            Poco::Logger::get("UiAuth").warning(
                "index.html is compressed in this build: the page for an embedding client cannot be "
                "marked, it gets the normal page");
        fallback_.handleRequest(request, response);
        return;
    }
    const std::vector<unsigned char> plain = unscrambleEmbeddedFile(index_);
    std::string page(plain.begin(), plain.end());
    const std::size_t head = page.size() > 6 ? page.find("</head>") : std::string::npos;
    if (head == std::string::npos) {
        fallback_.handleRequest(request, response);
        return;
    }
    page.insert(head, kEmbedMark);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(index_.contentType);
    response.setContentLength64(static_cast<Poco::Int64>(page.size()));
    response.set("Cache-Control", "no-store");
    response.set("Content-Security-Policy", kUiContentSecurityPolicy);
    writeBody(request, response, page.data(), page.size());
}

// ---------------------------------------------------------------------------------------------
// "UI opened from" lines

UiOpenedMemory::UiOpenedMemory(Clock now, std::chrono::seconds window)
    : now_(std::move(now)), window_(window) {}

bool UiOpenedMemory::due(const std::string& ip) {
    const auto now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_.size() > 256) {
        for (auto it = last_.begin(); it != last_.end();)
            it = now - it->second > window_ ? last_.erase(it) : std::next(it);
    }
    const auto found = last_.find(ip);
    if (found != last_.end() && now - found->second < window_) return false;
    last_[ip] = now;
    return true;
}

std::size_t UiOpenedMemory::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_.size();
}

void logUiOpened(const std::string& ip) {
    static UiOpenedMemory memory;
    if (!memory.due(ip)) return;
    Poco::Logger::get("UiAuth").information("UI opened from " + safeLogText(ip) +
                                            " with the password in the header: shown without app bar "
                                            "and bottom bar");
}

}  // namespace lumastra
