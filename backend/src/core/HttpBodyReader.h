#pragma once

// Reading an HTTP body (a response to our client, or a request to our server) so that a body cut
// short is told from a whole one: the library's chunked reader takes a connection that ends inside
// or between chunks for the body's end, and its fixed-length reader ends quietly at the
// connection's end.

#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace lumastra {

// The bytes of a connection below the library's body streams.
class RawBytes {
public:
    virtual ~RawBytes() = default;
    // The next byte, or eof at the connection's end.
    virtual int nextByte() = 0;
    // At most max bytes, at least one; 0 at the connection's end.
    virtual int readSome(char* buffer, std::streamsize max) = 0;
};

// A client session of the library (HTTPClientSession, HTTPSClientSession) that also hands out its
// raw bytes.
template <class Session>
class RawSession final : public Session, public RawBytes {
public:
    using Session::Session;
    int nextByte() override { return this->get(); }
    int readSome(char* buffer, std::streamsize max) override { return this->read(buffer, max); }
};

// A chunked body that ended before its last chunk.
struct BodyCutShort {};

// "received <n> bytes, then the body was cut short"
std::string cutShortText(uint64_t received);

// The body length the answer announces; none for a chunked body (the chunking, not the header, then
// gives the length) or when the header is missing or no number.
std::optional<uint64_t> announcedLength(const Poco::Net::HTTPResponse& response);

// "received <n> of <m> bytes" when fewer bytes than announced arrived; none otherwise.
std::optional<std::string> shortBody(const Poco::Net::HTTPResponse& response, uint64_t received);

// Where a body ends.
struct BodyFraming {
    bool chunked = false;
    std::optional<uint64_t> length;  // not chunked: none reads up to the connection's end
    // Chunked: read the trailer fields up to their empty line, so that the connection is left at
    // whatever follows the body (the next request of a kept-alive connection).
    bool readTrailers = false;
};

// Reads one body piece by piece straight from the session that received its head, in place of the
// library's body stream.
class HttpBodyReader {
public:
    HttpBodyReader(RawBytes& raw, const Poco::Net::HTTPResponse& response);
    HttpBodyReader(RawBytes& raw, const BodyFraming& framing);

    // The next piece, at most max bytes and at least one; 0 at the body's end. A read error (time-out,
    // reset, a broken TLS record) throws the library's exception, a malformed chunk size line
    // Poco::Net::MessageException, a chunked body that ends early BodyCutShort.
    std::size_t next(char* buffer, std::size_t max);

private:
    std::string readLine();
    uint64_t readChunkSize();

    RawBytes& raw_;
    const bool chunked_;
    const std::optional<uint64_t> length_;  // none: up to the connection's end
    const bool readTrailers_;
    uint64_t received_ = 0;
    uint64_t chunkLeft_ = 0;
    bool afterChunk_ = false;  // a chunk's data was read: its CR LF comes next
    bool ended_ = false;
};

}  // namespace lumastra
