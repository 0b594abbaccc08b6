#include "api/TlsClient.h"

#include "platform/TlsClientContext.h"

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

    const TlsClientContext made = makeTlsClientContext();
    s.context = made.context;
    Poco::Logger::get("TlsClient")
        .information("TLS client context ready, " + std::to_string(made.rootsAdded) +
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
