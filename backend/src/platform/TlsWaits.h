#pragma once

// The networking library's TLS layer waits twice for a peer that stopped sending: the read inside
// the TLS library waits the socket's receive time-out, and the library then polls for the same
// time once more before it gives up. A connection that must give up after its configured time-out
// makes its descriptor non-blocking once TLS is up; the library still treats the socket as
// blocking, so the read comes back at once and its poll is the one wait, of the configured length.

namespace Poco::Net {
class StreamSocket;
}

namespace lumastra {

// For a socket that already speaks TLS (the handshake done): every later wait for the peer, in a
// receive or a send, lasts the socket's own time-out once.
void waitOnceOverTls(Poco::Net::StreamSocket& socket);

}  // namespace lumastra
