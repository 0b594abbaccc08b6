// The cost of UI authentication: one full password check (200,000 PBKDF2 rounds) beside the
// recheck of the last accepted password, and the latency of an API request that carries a valid
// session cookie, with no password checks running and with four running at once (the most the
// service allows). Everything goes over loopback HTTP through the real router on a server set up
// as the service's (connection layer, 64 threads): the four checks are wrong logins, each from an
// address of its own in 127.0.0.0/8 so that no lock-out cuts them short, and the measured request
// comes on a kept-alive connection whose Host header names another machine, so that the login
// gate looks at the cookie. Run it under `taskset -c 0,1` to see a machine with two cores, where
// the four checks alone keep every core busy.

#include "LoopbackClient.h"

#include "fakes/HttpTestSupport.h"
#include "web/RequestRouter.h"
#include "web/UiAuth.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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

// Wrong logins, one after another, each on a new connection from an address not used before.
class WrongLogins {
public:
    WrongLogins(int threads, unsigned short port) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, port] {
                const std::string body = R"({"password":"wrong guess"})";
                const std::string request =
                    "POST /api/login HTTP/1.1\r\nHost: studio.example\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
                while (!stop_) {
                    const long n = addresses_++;
                    const std::string from =
                        "127.1." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
                    const int fd = bench::connectLoopback(port, from.c_str());
                    bench::sendAll(fd, request);
                    const int status = bench::readReply(fd).status;
                    ::close(fd);
                    ++(status == 401 ? checks_ : others_);
                }
            });
    }
    ~WrongLogins() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    long checks() const { return checks_; }
    long others() const { return others_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> addresses_{0};
    std::atomic<long> checks_{0};
    std::atomic<long> others_{0};
    std::vector<std::thread> threads_;
};

// One API request with a valid session cookie, while range(0) wrong logins run at once. Reports
// the median, the 99th percentile and the slowest answer, and the share answered within 5 ms,
// twice: answer_* from the send to the kernel's receive stamp of the reply's last bytes (the
// service's time), read_* to the moment the client's thread had the reply (adds its wake-up).
void AuthorisedRequest(benchmark::State& state) {
    settingsFolder();
    std::signal(SIGPIPE, SIG_IGN);
    const std::string token = createSession(passwordGeneration());

    ServiceContext context;
    context.shuttingDown = std::make_shared<std::atomic<bool>>(false);
    test::HttpTestServer server(
        Poco::SharedPtr<AppRequestHandlerFactory>(new AppRequestHandlerFactory(context)));

    std::vector<double> answers;
    std::vector<double> reads;
    long checks = 0;
    long others = 0;
    {
        WrongLogins logins(static_cast<int>(state.range(0)), server.port());
        // Let every check get under way.
        if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));

        const int fd = bench::connectLoopback(server.port());
        const std::string request =
            "GET /api/me HTTP/1.1\r\nHost: studio.example\r\nCookie: lumastra_session=" + token + "\r\n\r\n";
        for (auto _ : state) {
            const auto sentWall = bench::WallClock::now();
            const auto sent = std::chrono::steady_clock::now();
            bench::sendAll(fd, request);
            const bench::Reply reply = bench::readReply(fd);
            const auto read = std::chrono::steady_clock::now();
            if (reply.body.find("\"authed\":true") == std::string::npos || !reply.arrived) {
                state.SkipWithError("not authorised, or no receive stamp");
                break;
            }
            answers.push_back(std::chrono::duration<double, std::milli>(*reply.arrived - sentWall).count());
            reads.push_back(std::chrono::duration<double, std::milli>(read - sent).count());
        }
        ::close(fd);
        checks = logins.checks();
        others = logins.others();
    }
    server.stop();
    if (answers.empty()) return;
    const auto report = [&state](std::vector<double>& values, const std::string& prefix) {
        std::sort(values.begin(), values.end());
        const auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
        state.counters[prefix + "_p50_ms"] = at(0.5);
        state.counters[prefix + "_p99_ms"] = at(0.99);
        state.counters[prefix + "_max_ms"] = values.back();
        state.counters[prefix + "_within_5ms"] =
            static_cast<double>(
                std::count_if(values.begin(), values.end(), [](double ms) { return ms <= 5.0; })) /
            static_cast<double>(values.size());
    };
    report(answers, "answer");
    report(reads, "read");
    state.counters["checks_during"] = static_cast<double>(checks);
    // Anything but "wrong password" (a lock-out, "busy") means fewer checks ran than asked for.
    state.counters["logins_refused"] = static_cast<double>(others);
}
BENCHMARK(AuthorisedRequest)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
