#pragma once

// The one way the service's outgoing TLS gets its client context, so that every TLS peer is held
// to the same rules: the server's certificate verified against the system's root bundle (added
// block by block, so that one bad block costs no other root) together with the name of the host
// connected to, TLS 1.2 or newer, and a certificate that does not verify ending the handshake
// instead of being asked about on standard input. A connection made with it bounds its waits with
// waitOnceOverTls (platform/TlsWaits) once TLS is up.

#include <Poco/Net/Context.h>

#include <cstddef>

namespace lumastra {

struct TlsClientContext {
    Poco::Net::Context::Ptr context;
    std::size_t rootsAdded = 0;  // certificates of the bundle that the context trusts
};

// A new client context over the bundle as it is now (rootCertificateBundle). Throws the library's
// exception when the TLS library refuses the settings.
TlsClientContext makeTlsClientContext();

}  // namespace lumastra
