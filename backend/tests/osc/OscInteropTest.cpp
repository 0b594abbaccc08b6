// The codec against a real OSC implementation: liblo's oscsend as the sender, oscdump as the
// receiver.

#include "osc/OscCodec.h"

#include "fakes/OscDump.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace lumastra::test {
namespace {

using Poco::Net::DatagramSocket;
using Poco::Net::SocketAddress;

// What oscsend sends for the given types and values, as our parser reads it.
std::vector<OscMessage> viaOscsend(const std::string& address, const std::string& types,
                                   const std::string& values) {
    // Port 0 has the kernel pick a free port. The socket is bound before the command runs, so the
    // datagram waits in its queue although oscsend has already exited when receiveFrom is called.
    DatagramSocket socket(SocketAddress("127.0.0.1", 0));
    // If nothing arrives, receiveFrom throws after 60 s, which fails the test instead of hanging
    // it.
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    // Everything is pasted unquoted into a shell line, so the shell splits values at spaces:
    // "hello world" becomes two arguments. A value with a space or a shell character would need
    // quotes of its own.
    const std::string command = "oscsend 127.0.0.1 " + std::to_string(socket.address().port()) + " " +
                                address + " " + types + " " + values;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // No UDP payload is larger than this, so a datagram is never cut short before parsing.
    std::vector<uint8_t> buffer(65536);
    SocketAddress from;
    const int n = socket.receiveFrom(buffer.data(), static_cast<int>(buffer.size()), from);
    std::vector<OscMessage> messages;
    // ASSERT macros work only in functions returning void, so a failed parse is recorded here and
    // the caller's size assertion stops the test.
    EXPECT_TRUE(parseOscPacket(buffer.data(), static_cast<std::size_t>(n), messages)) << command;
    return messages;
}

TEST(OscInteropTest, WhatOscsendSendsParsesToTheSameMessage) {
    auto m = viaOscsend("/perspective/2/take", "ihfdsScTFNI", "-7 -5000000000 2.5 1e300 hello world A");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].address, "/perspective/2/take");
    const auto& a = m[0].arguments;
    ASSERT_EQ(a.size(), 9u);
    EXPECT_TRUE(oscArgumentsEqual(a[0], makeOscInt(-7)));
    // -5000000000 lies below the int32 range and is clamped to -2147483648, not wrapped.
    EXPECT_TRUE(oscArgumentsEqual(a[1], makeOscInt(INT32_MIN)));
    EXPECT_TRUE(oscArgumentsEqual(a[2], makeOscFloat(2.5f)));
    // 1e300 does not fit a float and becomes positive infinity.
    EXPECT_EQ(a[3].kind, OscArgumentKind::Float);
    EXPECT_TRUE(std::isinf(a[3].floatValue) && a[3].floatValue > 0);
    EXPECT_TRUE(oscArgumentsEqual(a[4], makeOscString("hello")));
    EXPECT_TRUE(oscArgumentsEqual(a[5], makeOscString("world")));
    EXPECT_TRUE(oscArgumentsEqual(a[6], makeOscInt(65)));
    EXPECT_EQ(a[7].kind, OscArgumentKind::True);
    EXPECT_EQ(a[8].kind, OscArgumentKind::False);

    auto bare = viaOscsend("/go", "", "");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].address, "/go");
    EXPECT_TRUE(bare[0].arguments.empty());
}

TEST(OscInteropTest, WhatWePackOscdumpPrintsExactly) {
    OscDump dump(OscDump::Transport::Udp);
    OscArgument t, f;
    t.kind = OscArgumentKind::True;
    f.kind = OscArgumentKind::False;
    std::vector<OscMessage> list{
        {"/mode", {makeOscString("auto")}},
        {"/record", {makeOscInt(1)}},
        {"/perspective/1/level/db", {makeOscFloat(-160.0f)}},
        {"/flags", {t, f, makeOscInt(-3)}},
        {"/info", {makeOscString("Quenfeld Lumastra"), makeOscString("35.1210")}},
        {"/refresh", {}},
    };
    // One message too large for any bundle, then enough names to need more bundles.
    list.push_back({"/long", {makeOscString(std::string(1500, 'x'))}});
    // Messages 1 to 9 take 36 bytes and the others 40, plus 4 for each size: 9 * 40 + 51 * 44 =
    // 2604 bytes, more than one 1400-byte bundle holds.
    for (int i = 1; i <= 60; ++i)
        list.push_back(
            {"/perspective/" + std::to_string(i) + "/name", {makeOscString("Speaker " + std::to_string(i))}});

    const auto datagrams = packOscDatagrams(list, 1400);
    ASSERT_GE(datagrams.size(), 3u);
    DatagramSocket sender(SocketAddress("127.0.0.1", 0));
    for (const auto& d : datagrams)
        sender.sendTo(d.data(), static_cast<int>(d.size()), SocketAddress("127.0.0.1", dump.port()));

    // 6 + 1 + 60 = 67 lines, one per message however they were bundled. The positions checked
    // below rely on the datagrams arriving in the order sent.
    const auto got = dump.waitFor(list.size());
    ASSERT_EQ(got.size(), list.size());
    // The oversized message left at once, ahead of the bundle that held the messages before it.
    EXPECT_EQ(got[0], "/long s \"" + std::string(1500, 'x') + "\"");
    const std::vector<std::string> head(got.begin() + 1, got.begin() + 7);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "/mode s \"auto\"",
                        "/record i 1",
                        "/perspective/1/level/db f -160.000000",
                        "/flags TFi #T #F -3",
                        "/info ss \"Quenfeld Lumastra\" \"35.1210\"",
                        "/refresh",
                    }));
    EXPECT_EQ(got[7], "/perspective/1/name s \"Speaker 1\"");
    EXPECT_EQ(got.back(), "/perspective/60/name s \"Speaker 60\"");
}

}  // namespace
}  // namespace lumastra::test
