#include "api/TlsClient.h"

#include "platform/RootCertificates.h"

#include <Poco/Logger.h>
#include <Poco/Net/NetSSL.h>

#include <atomic>
#include <mutex>
#include <string>

namespace lumastra {

namespace {

struct TlsClientState {
    std::mutex mutex;  // one making at a time; callers wait for it
    Poco::Net::Context::Ptr context;
    std::atomic<bool> libraryInitialised{false};
    bool released = false;
};

// Made on the first call, after the TLS library is up, so that its destructor (which drops the
// reference held at exit) runs before the library's own clean-up at exit.
TlsClientState& state() {
    static TlsClientState instance;
    return instance;
}

void createTlsClientContext(TlsClientState& s) {
    // A creation that failed before left the library initialised: initialise it once only, so
    // that the release's one shutdown matches.
    if (!s.libraryInitialised.exchange(true)) Poco::Net::initializeSSL();

    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    // The trusted roots are the system bundle, added below and counted; the library's own default
    // locations hold the same certificates on this platform.
    params.loadDefaultCAs = false;
    params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // The host-name check of the library's extended verification stays on (its default).
    context->enableExtendedCertificateVerification(true);
    installRejectingCertificateHandler(context);

    const std::size_t imported =
        addRootCertificates(SSL_CTX_get_cert_store(context->sslContext()), rootCertificateBundle());
    s.context = context;
    Poco::Logger::get("TlsClient")
        .information("TLS client context ready, " + std::to_string(imported) +
                     " Windows root certificates imported");
}

}  // namespace

Poco::Net::Context::Ptr tlsClientContext() {
    TlsClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.context && !s.released) createTlsClientContext(s);
    return s.context;
}

void releaseTlsClientContext() {
    TlsClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.released = true;
    if (!s.libraryInitialised.exchange(false)) return;
    s.context = nullptr;
    Poco::Net::uninitializeSSL();
}

}  // namespace lumastra
