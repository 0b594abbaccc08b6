#pragma once

// What outgoing TLS trusts on this computer: the system's PEM bundle of root certificates, and a
// certificate handler that refuses instead of asking.

#include <Poco/Net/Context.h>

#include <cstddef>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace lumastra {

// $SSL_CERT_FILE when it is set and not empty, else "/etc/ssl/certs/ca-certificates.crt".
std::string rootCertificateBundle();

// Adds every certificate of the PEM bundle at path to the store; returns how many were added.
// A missing or unreadable bundle adds none; a block that does not decode is skipped, uncounted.
std::size_t addRootCertificates(X509_STORE* store, const std::string& path);

// Once per process, before the first handshake: the library's fallback for a certificate that does
// not verify asks on standard input; this installs one that refuses. The context becomes the
// library's default client context if none was set.
void installRejectingCertificateHandler(const Poco::Net::Context::Ptr& context);

}  // namespace lumastra
