// The login gate and the login API behind the router. A loopback client whose Host header names
// another machine plays a browser on another computer; each test counts its logins in a throttle of
// its own.

#include "web/LoginApi.h"
#include "web/LoginGate.h"
#include "web/RequestRouter.h"
#include "web/UiAuth.h"

#include "fakes/FakeHttpRequest.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RawHttpClient;
using test::RawReply;

const std::string kLocal = "127.0.0.1:9161";
const std::string kRemote = "studio.example:9161";

// Each test gets a new fixture, and with it a new server, throttle and directory. The password is
// reached through free functions and outlives the fixture, so it has to be cleared at the end.
class LoginGateTest : public ::testing::Test {
protected:
    LoginGateTest() {
        // The context gets its shutdown flag and throttle before the factory is built from it, and
        // the password file is set up before the first request goes out.
        context_.shuttingDown = std::make_shared<std::atomic<bool>>(false);
        // Logins are counted on a clock that moves 1 ms each time it is read, not with the real
        // time: a lock of a second lasts however slow the machine.
        auto ticks = std::make_shared<std::atomic<int>>(0);
        // The counter is shared with the lambda, which outlives this constructor, and is atomic
        // because server threads may read the clock at once. At 1 ms a reading, a lock of one
        // second takes 1000 readings to pass.
        context_.loginThrottle = std::make_shared<LoginThrottle>([ticks] {
            return LoginThrottle::Clock::time_point{} + 1000h + std::chrono::milliseconds(++*ticks);
        });
        // The SharedPtr takes ownership of the new factory, and the server is given that same
        // pointer.
        factory_ = new AppRequestHandlerFactory(context_);
        server_ = std::make_unique<HttpTestServer>(factory_);
        initUiAuth(dir_.file("ui_password.dat"));
    }
    // Runs while the server and the directory still exist, since members are destroyed only after
    // this body.
    ~LoginGateTest() override { setPassword(""); }

    // Sends one request on a connection of its own and reads one reply. Every line in `headers`
    // must bring its own CR LF, because the empty line that ends the head is added straight after
    // them. A POST without a body still announces Content-Length: 0.
    RawReply exchange(const std::string& method, const std::string& target, const std::string& host,
                      const std::string& headers = "", const std::string& body = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
        if (!body.empty() || method == "POST")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        RawHttpClient client(server_->port(), Poco::Timespan(60, 0), from_);  // a password check under load
        client.send(text + "\r\n" + body);
        return client.readReply();
    }
    RawReply remote(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "") {
        return exchange(method, target, kRemote, headers, body);
    }
    RawReply local(const std::string& method, const std::string& target, const std::string& headers = "",
                   const std::string& body = "") {
        return exchange(method, target, kLocal, headers, body);
    }
    // Returns the session token, or an empty string if the cookie differs in any attribute, so a
    // test that compares tokens also checks the whole cookie text. Max-Age 34560000 is 400 days of
    // 86400 seconds.
    static std::string cookieOf(const RawReply& reply) {
        std::smatch m;
        // Kept in a named string because the match results point into it.
        const std::string setCookie = reply.header("set-cookie");
        if (!std::regex_match(setCookie, m,
                              std::regex("lumastra_session=([0-9a-f]{64}); Path=/; HttpOnly; "
                                         "SameSite=Lax; Max-Age=34560000")))
            return {};
        return m[1];
    }
    // A refusal must also leave the session cookie alone, so that a client turned away is neither
    // given a session nor has one renewed.
    static void expectRefusal(const RawReply& reply, const std::string& statusLine, const std::string& body) {
        EXPECT_EQ(reply.statusLine, statusLine);
        EXPECT_EQ(reply.body, body);
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
        EXPECT_FALSE(reply.has("set-cookie"));
    }

    // Members are destroyed from the bottom up: the server goes before the factory, the context
    // and the directory.
    test::TempDir dir_;
    ServiceContext context_;
    Poco::SharedPtr<AppRequestHandlerFactory> factory_;
    std::unique_ptr<HttpTestServer> server_;
    // The loopback address requests come from, which is what the throttle counts by. The tests of
    // this fixture set it before their first request.
    std::string from_ = "127.0.0.1";
};

// Bodies are compared as exact text, so the order of the JSON keys counts as well.
const char* const kUnauthorized = R"({"error":"login required","ok":false})";
const char* const kSetAPassword = R"({"error":"Set a password for LAN/WAN login","ok":false})";

// local() and remote() connect from the same address here, so only the Host header decides which
// of them counts as this computer.
TEST_F(LoginGateTest, WithoutAPasswordOnlyThisComputerGetsInAndMaySetOne) {
    from_ = "127.0.0.11";
    EXPECT_EQ(
        local("GET", "/api/me").body,
        R"({"authed":true,"defaultPassword":false,"local":true,"loginRequired":false,"needsPassword":false})");
    // needsPassword is true only for the remote client, which can't get in until one is set.
    // loginRequired stays false for both, as there is no password to log in with yet.
    EXPECT_EQ(
        remote("POST", "/api/me").body,
        R"({"authed":false,"defaultPassword":false,"local":false,"loginRequired":false,"needsPassword":true})");

    // Another computer is refused whatever it carries, and nothing is counted.
    for (int i = 0; i < 8; ++i) {
        expectRefusal(remote("GET", "/api/password", "X-Custom-Auth-Token: anything\r\n"),
                      "HTTP/1.1 403 Forbidden", kSetAPassword);
        expectRefusal(remote("POST", "/api/login", "", R"({"password":"x"})"), "HTTP/1.1 403 Forbidden",
                      kSetAPassword);
    }
    expectRefusal(remote("POST", "/api/password", "", R"({"password":"Studio-Pass1"})"),
                  "HTTP/1.1 403 Forbidden", kSetAPassword);

    // This computer: the methods, the policy, then the password.
    for (const char* path : {"/api/login", "/api/logout", "/api/password"}) {
        SCOPED_TRACE(path);
        // A 405 with an empty body means that the gate let the request through and the method was
        // then refused. The other tests use GET /api/password as a probe in the same way: 405 is
        // passed, 401 or 403 is stopped at the gate.
        const RawReply reply = local("GET", path);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(reply.body, "");
    }
    // Logging out without a session still succeeds, and the empty value with Max-Age=0 makes a
    // browser drop the cookie.
    const RawReply logout = local("POST", "/api/logout");
    EXPECT_EQ(logout.body, R"({"ok":true})");
    EXPECT_EQ(logout.header("set-cookie"), "lumastra_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");

    const std::string policy = R"({"error":"at least 8 characters, including a capital letter","ok":false})";
    // The raw string needs the delimiter j because its text contains a closing bracket followed by
    // a quote, which would end a plain one.
    const std::string required = R"j({"error":"password required (empty string clears it)","ok":false})j";
    // Each of the two breaks one half of the policy: "abcdefgh" has 8 characters but no capital,
    // "Abcdefg" has the capital but only 7 characters.
    EXPECT_EQ(local("POST", "/api/password", "", R"({"password":"abcdefgh"})").body, policy);
    EXPECT_EQ(local("POST", "/api/password", "", R"({"password":"Abcdefg"})").body, policy);
    // A missing password must not be taken for an empty one, since an empty string clears the
    // password. An object without the key, no body at all and a JSON array all get the same
    // answer.
    EXPECT_EQ(local("POST", "/api/password", "", "{}").body, required);
    EXPECT_EQ(local("POST", "/api/password").body, required);
    EXPECT_EQ(local("POST", "/api/password", "", "[1]").body, required);
    EXPECT_FALSE(passwordSet());

    const RawReply set = local("POST", "/api/password", "", R"({"password":"Studio-Pass1"})");
    EXPECT_EQ(set.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(set.body, R"({"loginRequired":true,"ok":true})");
    // With a password set, the refusal changes from 403 to 401: a remote client can now get in by
    // logging in.
    expectRefusal(remote("GET", "/api/password"), "HTTP/1.1 401 Unauthorized", kUnauthorized);
    // The sixteen refusals before counted nothing: this address is not locked out.
    EXPECT_EQ(remote("POST", "/api/login", "", R"({"password":"Studio-Pass1"})").status, 200);
}

TEST_F(LoginGateTest, ALoginGivesASessionCookieThatIsRenewedAndEndsWithLogout) {
    from_ = "127.0.0.12";
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    // Only a POST to the login path passes the gate without a session; a GET gets 401 and not the
    // 405 that this computer sees.
    expectRefusal(remote("GET", "/api/login"), "HTTP/1.1 401 Unauthorized", kUnauthorized);
    // An empty body and a null password are answered like a wrong password, not as a malformed
    // request.
    expectRefusal(remote("POST", "/api/login"), "HTTP/1.1 401 Unauthorized",
                  R"({"error":"wrong password","ok":false})");
    expectRefusal(remote("POST", "/api/login", "", R"({"password":null})"), "HTTP/1.1 401 Unauthorized",
                  R"({"error":"wrong password","ok":false})");

    const RawReply login = remote("POST", "/api/login", "", R"({"password":"Studio-Pass1"})");
    EXPECT_EQ(login.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(login.body, R"({"ok":true})");
    const std::string token = cookieOf(login);
    ASSERT_FALSE(token.empty()) << login.header("set-cookie");
    const std::string cookie = "Cookie: lumastra_session=" + token + "\r\n";

    const RawReply me = remote("GET", "/api/me", cookie);
    EXPECT_EQ(
        me.body,
        R"({"authed":true,"defaultPassword":false,"local":false,"loginRequired":true,"needsPassword":false})");
    EXPECT_EQ(cookieOf(me), token) << "renewed on every API request";
    const RawReply passed = remote("GET", "/api/password", cookie);
    EXPECT_EQ(passed.statusLine, "HTTP/1.1 405 Method Not Allowed");
    // Renewal sends the same token again with a full Max-Age, even on a reply that is itself an
    // error.
    EXPECT_EQ(cookieOf(passed), token);
    // The same token is also accepted under the cookie name lmsa_session.
    EXPECT_EQ(remote("GET", "/api/password", "Cookie: lmsa_session=" + token + "\r\n").status, 405);

    const RawReply logout = remote("POST", "/api/logout", cookie);
    EXPECT_EQ(logout.body, R"({"ok":true})");
    EXPECT_EQ(logout.header("set-cookie"), "lumastra_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    // The old cookie is sent once more to show that the session ended on the server and not just
    // in the browser.
    expectRefusal(remote("GET", "/api/password", cookie), "HTTP/1.1 401 Unauthorized", kUnauthorized);
}

TEST_F(LoginGateTest, ThePasswordHeaderPassesEachRequestWithoutASession) {
    from_ = "127.0.0.13";
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    // This session is opened first so that it can be shown to end when the password changes
    // further down.
    const RawReply sessionLogin = remote("POST", "/api/login", "", R"({"password":"Studio-Pass1"})");
    const std::string cookie = "Cookie: lumastra_session=" + cookieOf(sessionLogin) + "\r\n";

    expectRefusal(remote("GET", "/api/password", "X-Custom-Auth-Token: Wrong-Pass1\r\n"),
                  "HTTP/1.1 401 Unauthorized", kUnauthorized);
    const RawReply passed = remote("GET", "/api/password", "X-Custom-Auth-Token: Studio-Pass1\r\n");
    EXPECT_EQ(passed.status, 405);
    // Passing by header opens no session, so the next request has to carry the header again.
    EXPECT_FALSE(passed.has("set-cookie"));
    EXPECT_EQ(
        remote("GET", "/api/me", "X-Custom-Auth-Token: Studio-Pass1\r\n").body,
        R"({"authed":true,"defaultPassword":false,"local":false,"loginRequired":true,"needsPassword":false})");

    // The header authorises a password change; the change ends every session.
    const RawReply changed = remote("POST", "/api/password", "X-Custom-Auth-Token: Studio-Pass1\r\n",
                                    R"({"password":"New-Pass22"})");
    EXPECT_EQ(changed.body, R"({"loginRequired":true,"ok":true})");
    expectRefusal(remote("GET", "/api/password", cookie), "HTTP/1.1 401 Unauthorized", kUnauthorized);
    // The old password fails as a header too, and only the new one passes from here on.
    expectRefusal(remote("GET", "/api/password", "X-Custom-Auth-Token: Studio-Pass1\r\n"),
                  "HTTP/1.1 401 Unauthorized", kUnauthorized);
    EXPECT_EQ(remote("GET", "/api/password", "X-Custom-Auth-Token: New-Pass22\r\n").status, 405);

    // Clearing from this computer: remote clients are refused again.
    EXPECT_EQ(local("POST", "/api/password", "", R"({"password":""})").body,
              R"({"loginRequired":false,"ok":true})");
    // The answer is 403 and not 401, although the header holds what was the right password a
    // moment ago.
    expectRefusal(remote("GET", "/api/password", "X-Custom-Auth-Token: New-Pass22\r\n"),
                  "HTTP/1.1 403 Forbidden", kSetAPassword);
}

TEST_F(LoginGateTest, RepeatedWrongPasswordsLockTheAddressOut) {
    from_ = "127.0.0.14";
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(remote("POST", "/api/login", "", R"({"password":"nope"})").status, 401);
    // The seventh try has the right password and is still turned away, so the lock is looked at
    // before the password.
    const RawReply locked = remote("POST", "/api/login", "", R"({"password":"Studio-Pass1"})");
    EXPECT_EQ(locked.statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(locked.header("retry-after"), "1");
    EXPECT_EQ(locked.body, R"({"error":"too many wrong passwords, wait 1 s","ok":false})");
    // The header falls under the same lock as the login form; otherwise it would be a way to go on
    // trying.
    const RawReply byHeader = remote("GET", "/api/password", "X-Custom-Auth-Token: Studio-Pass1\r\n");
    EXPECT_EQ(byHeader.status, 429);
    EXPECT_EQ(byHeader.header("retry-after"), "1");
    // Another address is not affected.
    from_ = "127.0.0.15";
    EXPECT_EQ(remote("GET", "/api/password", "X-Custom-Auth-Token: Studio-Pass1\r\n").status, 405);
}

// Calls tokenAccess() directly with a stubbed throttle. Four calls are held inside the password
// check so that a fifth finds no free place.
TEST(LoginGateBusy, TheHeaderWaitsForAFreeCheckAboutOneSecondThenGivesUp) {
    test::TempDir dir;
    initUiAuth(dir.file("ui_password.dat"));
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inside{0};
    // The first callback counts its callers, holds them until `released` is ready and then answers
    // false, which is why the held calls end as Wrong. The second answers false at once.
    LoginThrottle throttle(
        LoginThrottle::Clock::now,
        [&](const std::string&) {
            ++inside;
            released.wait();
            return false;
        },
        [](const std::string&) { return false; });
    test::FakeHttpRequest holder("10.0.0.8:4000", {{"Host", "studio.example"}, {"X-Custom-Auth-Token", "x"}});
    std::vector<std::future<TokenAccess>> running;
    // std::launch::async forces real threads. A deferred call would not start before get(), and
    // `inside` would never reach 4.
    for (int i = 0; i < 4; ++i)
        running.push_back(
            std::async(std::launch::async, [&] { return tokenAccess(holder, false, throttle); }));
    // The fifth call may start only when all four places are taken; earlier it could get a place
    // itself and block on `released`.
    ASSERT_TRUE(test::waitUntil([&] { return inside.load() == 4; }));

    const auto start = std::chrono::steady_clock::now();
    const TokenAccess busy = tokenAccess(holder, false, throttle);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(busy.status, TokenAccess::Busy);
    // Only the lower bound is checked, so a slow machine can't fail the test.
    EXPECT_GE(waited, 1000ms);
    // Must come before the get() calls, as the held checks do not return until then.
    release.set_value();
    for (auto& f : running)
        EXPECT_EQ(f.get().status, TokenAccess::Wrong);

    // No header, or no password set: nothing is asked at all.
    test::FakeHttpRequest bare("10.0.0.8:4000", {{"Host", "studio.example"}});
    EXPECT_EQ(tokenAccess(bare, false, throttle).status, TokenAccess::None);
    ASSERT_TRUE(setPassword(""));
    EXPECT_EQ(tokenAccess(holder, false, throttle).status, TokenAccess::None);
    // Still 4: neither the call that gave up nor the two that returned None reached the password
    // check.
    EXPECT_EQ(inside.load(), 4);
}

TEST(LoginGateReplies, TooManyLoginsNamesTheWaitOrAsksToTryAgain) {
    // The handler takes the seconds to wait. 37 appears in both the header and the text, while 0
    // means that no lock is known and gives a Retry-After of 2 with a text that names no time.
    test::FunctionHandlerFactory::Make make = [](const Poco::Net::HTTPServerRequest& request) {
        return new TooManyLoginsHandler(request.getURI() == "/locked" ? 37 : 0);
    };
    HttpTestServer server(
        Poco::SharedPtr<test::FunctionHandlerFactory>(new test::FunctionHandlerFactory(make)));
    for (const auto& [target, retry, body] :
         {std::tuple{"/locked", "37", R"({"error":"too many wrong passwords, wait 37 s","ok":false})"},
          std::tuple{"/busy", "2", R"({"error":"too many login attempts, try again","ok":false})"}}) {
        RawHttpClient client(server.port());
        client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const RawReply reply = client.readReply();
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 429 Too Many Requests");
        EXPECT_EQ(reply.header("retry-after"), retry);
        EXPECT_EQ(reply.body, body);
    }
}

}  // namespace
}  // namespace lumastra
