#include "platform/TlsWaits.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <cerrno>

#include <fcntl.h>

namespace lumastra {

void waitOnceOverTls(Poco::Net::StreamSocket& socket) {
    // Behind the library's back on purpose: its own setBlocking(false) would make the TLS layer
    // return "try again" to its callers instead of waiting.
    const int fd = socket.impl()->sockfd();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw Poco::Net::NetException("cannot bound the TLS waits", errno);
}

}  // namespace lumastra
