#include "platform/RootCertificates.h"

#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

namespace lumastra {

namespace {
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
}

std::string rootCertificateBundle() {
    const char* env = std::getenv("SSL_CERT_FILE");
    return env != nullptr && *env != '\0' ? env : kSystemCaBundle;
}

std::size_t addRootCertificates(X509_STORE* store, const std::string& path) {
    if (store == nullptr) return 0;
    std::size_t count = 0;
    if (BIO* bio = BIO_new_file(path.c_str(), "r")) {
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, certificate) == 1) ++count;
            X509_free(certificate);
        }
        BIO_free(bio);
    }
    // The end of the bundle (or a missing file) leaves an error on this thread's queue, which the
    // next TLS call on the thread would otherwise take for its own.
    ERR_clear_error();
    return count;
}

void installRejectingCertificateHandler(const Poco::Net::Context::Ptr& context) {
    static std::once_flag installed;
    std::call_once(installed, [&] {
        Poco::Net::SSLManager::instance().initializeClient(
            nullptr, new Poco::Net::RejectCertificateHandler(false), context);
    });
}

}  // namespace lumastra
