#include "core/HttpBodyReader.h"

#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <cctype>

namespace lumastra {

namespace {

bool isChunked(const Poco::Net::HTTPResponse& response) {
    // The library reads 204 and 304 answers as body-less, whatever their headers say.
    return response.getChunkedTransferEncoding() && response.getStatus() != 204 &&
           response.getStatus() != 304;
}

// What a non-chunked body may hold: its Content-Length, nothing for a body-less status, or
// everything up to the connection's end.
std::optional<uint64_t> bodyLength(const Poco::Net::HTTPResponse& response) {
    const int status = response.getStatus();
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) return 0;
    return announcedLength(response);
}

}  // namespace

std::string cutShortText(uint64_t received) {
    return "received " + std::to_string(received) + " bytes, then the body was cut short";
}

std::optional<uint64_t> announcedLength(const Poco::Net::HTTPResponse& response) {
    if (isChunked(response) || !response.hasContentLength()) return std::nullopt;
    Poco::UInt64 length = 0;
    if (!Poco::NumberParser::tryParseUnsigned64(response.get(Poco::Net::HTTPMessage::CONTENT_LENGTH), length))
        return std::nullopt;
    return length;
}

std::optional<std::string> shortBody(const Poco::Net::HTTPResponse& response, uint64_t received) {
    const auto announced = announcedLength(response);
    if (!announced || received >= *announced) return std::nullopt;
    return "received " + std::to_string(received) + " of " + std::to_string(*announced) + " bytes";
}

HttpBodyReader::HttpBodyReader(RawBytes& raw, const Poco::Net::HTTPResponse& response)
    : HttpBodyReader(raw, BodyFraming{isChunked(response), bodyLength(response), false}) {}

HttpBodyReader::HttpBodyReader(RawBytes& raw, const BodyFraming& framing)
    : raw_(raw),
      chunked_(framing.chunked),
      length_(framing.chunked ? std::nullopt : framing.length),
      readTrailers_(framing.readTrailers) {}

std::size_t HttpBodyReader::next(char* buffer, std::size_t max) {
    if (!chunked_) {
        // Straight from the connection, which gives what has arrived (up to max) without waiting for
        // more: the library's body stream would hand it out in pieces of its small buffer.
        if (length_ && received_ >= *length_) return 0;
        const uint64_t want = length_ ? std::min<uint64_t>(max, *length_ - received_) : max;
        const int n = raw_.readSome(buffer, static_cast<std::streamsize>(want));
        if (n <= 0) return 0;  // the connection's end: the caller compares with the announced length
        received_ += static_cast<uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    if (ended_) return 0;
    if (chunkLeft_ == 0) {
        if (afterChunk_ && !readLine().empty()) throw Poco::Net::MessageException("Invalid chunked encoding");
        chunkLeft_ = readChunkSize();
        afterChunk_ = true;
        if (chunkLeft_ == 0) {
            // Trailer fields are of no use; they are read away only where the connection goes on.
            if (readTrailers_) {
                for (std::size_t fields = 0; !readLine().empty(); ++fields)
                    if (fields >= 100) throw Poco::Net::MessageException("Too many trailer fields");
            }
            ended_ = true;
            return 0;
        }
    }
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(max, chunkLeft_));
    const int n = raw_.readSome(buffer, want);
    if (n <= 0) throw BodyCutShort{};
    chunkLeft_ -= static_cast<uint64_t>(n);
    return static_cast<std::size_t>(n);
}

// One line without its CR LF.
std::string HttpBodyReader::readLine() {
    std::string line;
    for (;;) {
        const int c = raw_.nextByte();
        if (c == std::char_traits<char>::eof()) throw BodyCutShort{};
        if (c == '\n') break;
        if (line.size() >= 4096) throw Poco::Net::MessageException("Invalid chunked encoding");
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The size of the next chunk: hex digits, then nothing, blanks or a chunk extension.
uint64_t HttpBodyReader::readChunkSize() {
    const std::string line = readLine();
    std::size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
        ++digits;
    Poco::UInt64 size = 0;
    const bool restOk =
        digits == line.size() || line[digits] == ';' || line[digits] == ' ' || line[digits] == '\t';
    if (digits == 0 || digits > 15 || !restOk ||
        !Poco::NumberParser::tryParseHex64(line.substr(0, digits), size))
        throw Poco::Net::MessageException("Invalid chunked encoding");
    return size;
}

}  // namespace lumastra
