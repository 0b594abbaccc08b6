#include "platform/RootCertificates.h"

#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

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
    std::ifstream in(path, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string bundle = in ? read.str() : std::string();
    // Each block is decoded on its own, from its BEGIN line to the next one: a block that does not
    // decode (or lacks its END line) is skipped and costs none of the roots after it.
    static constexpr std::string_view kBegin = "-----BEGIN ";
    for (std::size_t begin = bundle.find(kBegin); begin != std::string::npos;) {
        const std::size_t next = bundle.find(kBegin, begin + kBegin.size());
        const std::string_view block(bundle.data() + begin, (next == std::string::npos ? bundle.size() : next) - begin);
        if (BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()))) {
            if (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                if (X509_STORE_add_cert(store, certificate) == 1) ++count;
                X509_free(certificate);
            }
            BIO_free(bio);
        }
        begin = next;
    }
    // A block that does not decode leaves an error on this thread's queue, which the next TLS call
    // on the thread would otherwise take for its own.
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
