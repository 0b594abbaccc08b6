#pragma once

// The one TLS client context that the service's own outgoing TLS connections share (HTTPS stream
// sources, the feedback mail's STARTTLS). Made on first use: TLS 1.2 or newer, the server's
// certificate verified against the system's root certificates ($SSL_CERT_FILE when set) together
// with the name of the host connected to; a certificate that does not verify ends the handshake.

#include <Poco/Net/Context.h>

namespace lumastra {

// A new reference to the shared context, made on the first call (concurrent first callers wait for
// the one making; when making it throws, the exception reaches the caller and the next call tries
// again). Logs "TLS client context ready, <n> Windows root certificates imported" once on the
// logger "TlsClient". An empty handle once releaseTlsClientContext has run.
Poco::Net::Context::Ptr tlsClientContext();

// The service stop's last step: drops the process's reference (users that still hold one keep the
// context until their connections end) and shuts the TLS library down. Does nothing when no
// context was made; from here on tlsClientContext gives an empty handle.
void releaseTlsClientContext();

}  // namespace lumastra
