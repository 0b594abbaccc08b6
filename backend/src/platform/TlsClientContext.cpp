#include "platform/TlsClientContext.h"

#include "platform/RootCertificates.h"

#include <openssl/ssl.h>

namespace lumastra {

TlsClientContext makeTlsClientContext() {
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    // The trusted roots are the bundle, added below: the library's own loading refuses the whole
    // bundle for one block that does not decode.
    params.loadDefaultCAs = false;
    params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
    TlsClientContext made;
    made.context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    made.context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // The host-name check of the library's extended verification (its default, stated here).
    made.context->enableExtendedCertificateVerification(true);
    installRejectingCertificateHandler(made.context);
    made.rootsAdded =
        addRootCertificates(SSL_CTX_get_cert_store(made.context->sslContext()), rootCertificateBundle());
    return made;
}

}  // namespace lumastra
