// The cost of UI authentication: one full password check (200,000 PBKDF2 rounds) beside the
// recheck of the last accepted password, and the latency of an API request that carries a valid
// session cookie, with no password checks running and with four running at once (the most the
// service allows). The request goes through the real router over HTTP from a loopback client
// whose Host header names another machine, so the login gate looks at the cookie.

#include "web/UiAuth.h"
#include "web/RequestRouter.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lumastra;

const std::string kPassword = "Studio-Pass1";

// A settings folder with the password set, for the whole program.
const std::string& settingsFolder() {
    static const std::string folder = [] {
        const std::string path = Poco::TemporaryFile::tempName();
        Poco::File(path).createDirectories();
        Poco::TemporaryFile::registerForDeletion(path);
        initUiAuth(path + "/ui_password.dat");
        if (!setPassword(kPassword)) throw std::runtime_error("cannot set the password");
        return path;
    }();
    return folder;
}

void PasswordCheck(benchmark::State& state) {
    settingsFolder();
    for (auto _ : state)
        benchmark::DoNotOptimize(checkPassword(kPassword));
}
BENCHMARK(PasswordCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void RememberedPasswordRecheck(benchmark::State& state) {
    settingsFolder();
    checkPassword(kPassword);
    for (auto _ : state)
        benchmark::DoNotOptimize(recheckRememberedPassword(kPassword));
}
BENCHMARK(RememberedPasswordRecheck)->Unit(benchmark::kMicrosecond);

// One API request with a valid session cookie, while range(0) threads run full password checks
// (wrong passwords, so each one is a whole derivation). Reports the median, the 99th percentile
// and the slowest request, and the share of requests answered within 5 ms.
void AuthorisedRequest(benchmark::State& state) {
    settingsFolder();
    const std::string token = createSession(passwordGeneration());

    ServiceContext context;
    context.shuttingDown = std::make_shared<std::atomic<bool>>(false);
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(64);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(true);
    Poco::Net::HTTPServer server(new AppRequestHandlerFactory(context), socket, params);
    server.start();

    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::vector<std::thread> checkers;
    for (int i = 0; i < state.range(0); ++i)
        checkers.emplace_back([&] {
            while (!stop) {
                checkPassword("wrong guess");
                ++checks;
            }
        });
    if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Poco::Net::HTTPClientSession session("127.0.0.1", socket.address().port());
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Poco::Net::HTTPRequest request("GET", "/api/me", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost("studio.example");
        request.set("Cookie", "lumastra_session=" + token);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        std::istream& in = session.receiveResponse(response);
        std::getline(in, body);
        if (body.find("\"authed\":true") == std::string::npos) state.SkipWithError("not authorised");
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    for (auto& t : checkers)
        t.join();
    server.stopAll(true);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies.back();
    state.counters["within_5ms"] = static_cast<double>(std::count_if(latencies.begin(), latencies.end(),
                                                                     [](double ms) { return ms <= 5.0; })) /
                                   static_cast<double>(latencies.size());
    state.counters["checks_during"] = static_cast<double>(checks.load());
}
BENCHMARK(AuthorisedRequest)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
