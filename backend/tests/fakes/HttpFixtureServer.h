#pragma once

// The HTTP(S) fixture server (http_fixture_server.py, python3) on 127.0.0.1, and the test
// certificates it serves, made with openssl at set-up.

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace lumastra::test {

class HttpFixtureServer {
public:
    struct Options {
        std::string certFile;  // with keyFile: HTTPS
        std::string keyFile;
        std::string root = ".";         // what /files/ serves
        std::string bindAddress = "127.0.0.1";  // url() names this address
    };

    // Plain HTTP; with a certificate and key, HTTPS.
    HttpFixtureServer();
    HttpFixtureServer(const std::string& certFile, const std::string& keyFile);
    explicit HttpFixtureServer(const Options& options);
    ~HttpFixtureServer();
    HttpFixtureServer(const HttpFixtureServer&) = delete;
    HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https, or the address bound) followed by the path.
    std::string url(const std::string& path) const;
    // "127.0.0.1:<port>" (or the address bound).
    std::string hostAndPort() const;

private:
    void start(const Options& options);
    pid_t pid_ = -1;
    std::string host_;
    uint16_t port_ = 0;
    bool secure_ = false;
};

// Fills the folder with ca.pem, server.pem/.key (127.0.0.1, localhost), othername.pem/.key (another
// name, same CA) and untrusted.pem/.key (self-signed). Throws when openssl fails.
void makeTestCertificates(const std::string& folder);

}  // namespace lumastra::test
