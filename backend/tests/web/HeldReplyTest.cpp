/*
 * Checks that replies waiting in memory stay within a limit per connection and one for all
 * together, and that a reply goes out in as many parts as the socket takes. The HeldReply objects
 * book their bytes in a shared ReplyBudget through append() and return them when destroyed or
 * replaced. For sending, a socket pair stands in for server and client, and one thread writes and
 * reads in turn.
 */
#include "web/HeldReply.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumastra {
namespace {

TEST(HeldReply, HoldsNoMoreThanItsConnectionsShareAndTheTotal) {
    auto budget = std::make_shared<ReplyBudget>(250, 100);
    HeldReply first(budget);
    // 60 + 40 reaches the share of 100 exactly, which is still allowed.
    EXPECT_TRUE(first.append({std::string(60, 'a'), std::string(40, 'b')}));
    EXPECT_EQ(first.size(), 100u);
    EXPECT_FALSE(first.append({"c"})) << "over the connection's share";
    EXPECT_EQ(first.size(), 100u) << "a refused piece is not kept in part";

    HeldReply second(budget);
    EXPECT_TRUE(second.append({std::string(100, 'd')}));
    HeldReply third(budget);
    // 60 is within the reply's own share, but 200 + 60 passes the total of 250. The 50 that follow
    // fill it exactly.
    EXPECT_FALSE(third.append({std::string(60, 'e')})) << "over the total";
    EXPECT_TRUE(third.append({std::string(50, 'e')}));
    EXPECT_EQ(budget->held(), 250u);

    // A reply gives its bytes back when it goes, once, wherever it was moved to.
    {
        HeldReply moved(std::move(second));
        HeldReply assigned(budget);
        assigned = std::move(moved);
        EXPECT_EQ(budget->held(), 250u);
    }
    // Only the last owner returns the 100 bytes: 250 - 100 = 150. The emptied objects must return
    // nothing.
    EXPECT_EQ(budget->held(), 150u);
    EXPECT_TRUE(third.append({std::string(50, 'f')}));
    first = HeldReply(budget);
    third = HeldReply(budget);
    EXPECT_EQ(budget->held(), 0u);
}

TEST(HeldReply, WritesWhatTheSocketTakesAndGoesOnWhereItStopped) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    auto budget = std::make_shared<ReplyBudget>();
    HeldReply reply(budget);
    // The running numbers come to 108890 bytes, and a part lost, repeated or out of order breaks
    // the sequence.
    std::string expected;
    for (int i = 0; i < 20000; ++i)
        expected += std::to_string(i) + ",";
    ASSERT_TRUE(reply.append({expected.substr(0, 10), expected.substr(10)}));

    std::string received;
    int blocked = 0;
    for (;;) {
        // Must return when the socket is full and not wait, because the reading end is emptied by
        // this same thread.
        const HeldReply::Progress progress = reply.sendSome(pair[0]);
        ASSERT_NE(progress, HeldReply::Progress::Failed);
        if (progress == HeldReply::Progress::Done) break;
        ++blocked;
        char piece[8192];
        const ssize_t n = ::recv(pair[1], piece, sizeof piece, 0);
        ASSERT_GT(n, 0);
        received.append(piece, static_cast<std::size_t>(n));
    }
    EXPECT_GT(blocked, 0) << "the socket took the whole reply at once: nothing was held";
    EXPECT_EQ(reply.size(), 0u);
    ::shutdown(pair[0], SHUT_WR);
    char piece[8192];
    ssize_t n;
    // The write side was shut down above, so this ends with 0 once the rest is read; otherwise it
    // would wait for more.
    while ((n = ::recv(pair[1], piece, sizeof piece, 0)) > 0)
        received.append(piece, static_cast<std::size_t>(n));
    EXPECT_EQ(received, expected);

    ::close(pair[0]);
    ::close(pair[1]);

    // A client that has gone fails the write.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    HeldReply late(budget);
    ASSERT_TRUE(late.append({"late"}));
    ::close(pair[1]);
    // The failure must come back as a result: a SIGPIPE from the write would by default end the
    // process.
    EXPECT_EQ(late.sendSome(pair[0]), HeldReply::Progress::Failed);
    ::close(pair[0]);
}

}  // namespace
}  // namespace lumastra
