/*
 * Turns camera commands into OSC messages and sends each one over a socket opened for it alone. A
 * command picks its address by the model's group, the builders encode address, type tags and
 * big-endian arguments, and send() passes the bytes to UDP or TCP by the transport word. Sends and
 * probes share one mutex, so they go out one at a time and a caller may wait out the time-outs of
 * those ahead of it. Network failures are logged and returned as false, and the online flag keeps
 * the outcome of the latest attempt.
 */
#include "devices/ObsbotOscClient.h"

#include "core/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <exception>

namespace lumastra {

namespace {

// Timespan takes seconds and microseconds: 1 s for a UDP send, 1.5 s each for the TCP connect and
// send, 1 s for the connect of a probe.
const Poco::Timespan kUdpSendTimeout(1, 0);
const Poco::Timespan kTcpTimeout(1, 500000);
const Poco::Timespan kProbeConnectTimeout(1, 0);

const std::string kTailAirPreset = "/OBSBOT/Camera/TailAir/TriggerPreset";
const std::string kTailPreset = "/OBSBOT/Camera/Tail/TriggerPreset";
const std::string kTinyPreset = "/OBSBOT/WebCam/Tiny/TriggerPreset";
const std::string kTailAirAiMode = "/OBSBOT/Camera/TailAir/SetAiMode";
const std::string kTinyAiMode = "/OBSBOT/WebCam/Tiny/SetAiMode";
const std::string kTinyAiLock = "/OBSBOT/WebCam/Tiny/ToggleAILock";
const std::string kResetGimbal = "/OBSBOT/WebCam/General/ResetGimbal";
const std::string kWakeSleep = "/OBSBOT/WebCam/General/WakeSleep";
const std::string kPing = "/ping";

// An OSC string: its bytes, a terminating zero, then zeros up to a multiple of 4.
void appendPadded(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    // Counts the whole buffer, not just this string, so `out` must already be a multiple of 4 long
    // on entry; the builders start empty and each append keeps it so. "/ping" takes 5 + 1 bytes
    // and is filled up to 8.
    while (out.size() % 4 != 0)
        out.push_back(0);
}

void appendInt32(std::vector<uint8_t>& out, int32_t value) {
    // Big-endian, as OSC wants it. Going through unsigned keeps the bit pattern of negative
    // values: 258 gives 00 00 01 02, -1 gives FF FF FF FF.
    const auto bits = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(bits >> shift));
}

std::string normaliseTransport(std::string word) {
    if (word.empty()) return "udp";
    // Plain ASCII folding, independent of the locale. Nothing is trimmed or rejected: a word other
    // than "tcp" stays as it is and is sent by UDP.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word;
}

}  // namespace

std::vector<uint8_t> buildObsbotOscMessage(const std::string& address) {
    std::vector<uint8_t> out;
    appendPadded(out, address);
    // The type tag string is sent even without arguments: a lone comma, padded to 4 bytes.
    appendPadded(out, ",");
    return out;
}

// The wake/sleep address is 32 bytes long, so its terminating zero forces padding to 36; with 4
// bytes of tags and 4 of value the message has 44 bytes.
std::vector<uint8_t> buildObsbotOscMessage(const std::string& address, int32_t value) {
    std::vector<uint8_t> out;
    appendPadded(out, address);
    appendPadded(out, ",i");
    appendInt32(out, value);
    return out;
}

std::vector<uint8_t> buildObsbotOscMessage(const std::string& address, int32_t first, int32_t second) {
    std::vector<uint8_t> out;
    appendPadded(out, address);
    // One tag for each argument, in the order the values follow. Three characters and the zero
    // fill 4 bytes exactly.
    appendPadded(out, ",ii");
    appendInt32(out, first);
    appendInt32(out, second);
    return out;
}

// The port is cut to 16 bits, so callers must pass a value from 0 to 65535. Nothing is opened
// here: the camera counts as offline until a first send or probe succeeds.
ObsbotOscClient::ObsbotOscClient(std::string id, std::string name, std::string host, int port,
                                 int deviceIndex, std::string model, std::string transport,
                                 std::function<std::chrono::steady_clock::time_point()> now)
    : id_(std::move(id)),
      name_(std::move(name)),
      host_(std::move(host)),
      port_(static_cast<uint16_t>(port)),
      deviceIndex_(deviceIndex),
      model_(std::move(model)),
      transport_(normaliseTransport(std::move(transport))),
      recallLines_(std::chrono::seconds(10), std::move(now)),
      logger_(Poco::Logger::get("ObsbotOscClient")) {}

ObsbotOscClient::Group ObsbotOscClient::group() const {
    // Model words are compared exactly, letter case included.
    if (model_ == "tail_air" || model_ == "tail_2" || model_ == "tail") return Group::Tail;
    if (model_ == "tiny" || model_ == "meet" || model_ == "center") return Group::Webcam;
    // Unlisted models land here; recallPreset() then tries the addresses of both families.
    return Group::Other;
}

std::string ObsbotOscClient::endpointText() const {
    return safeLogText(host_) + ":" + std::to_string(port_);
}

bool ObsbotOscClient::send(const std::vector<uint8_t>& message) {
    return transport_ == "tcp" ? sendTcp(message) : sendUdp(message);
}

bool ObsbotOscClient::sendUdp(const std::vector<uint8_t>& message) {
    if (message.empty()) return false;
    std::lock_guard lock(sendMutex_);
    try {
        // A host name is resolved anew for every send, inside the try, so a failed lookup ends as
        // a logged false. The send time-out does not cover the lookup.
        const Poco::Net::SocketAddress address(host_, port_);
        Poco::Net::DatagramSocket socket(address.family());
        socket.setSendTimeout(kUdpSendTimeout);
        socket.sendTo(message.data(), static_cast<int>(message.size()), address);
        socket.close();
        online_ = true;
        return true;
    } catch (const Poco::Net::NetException& e) {
        // NetException derives from Poco::Exception, so its handler has to come first.
        logger_.warning("Network error sending UDP OSC to " + endpointText() + " (" +
                        safeLogText(e.displayText()) + ")");
    } catch (const Poco::Exception& e) {
        logger_.warning("Poco exception in UDP OSC send: " + safeLogText(e.displayText()));
    }
    online_ = false;
    return false;
}

bool ObsbotOscClient::sendTcp(const std::vector<uint8_t>& message) {
    if (message.empty()) return false;
    std::lock_guard lock(sendMutex_);
    try {
        const Poco::Net::SocketAddress address(host_, port_);
        Poco::Net::StreamSocket socket;
        socket.connect(address, kTcpTimeout);
        // Set after connect(), because a default-constructed StreamSocket has no system socket to
        // take options before that.
        socket.setSendTimeout(kTcpTimeout);
        // OSC 1.0 stream framing: the message's length as a 4-byte big-endian integer, then the message.
        std::vector<uint8_t> framed;
        framed.reserve(4 + message.size());
        // The length does not count its own 4 bytes: a 44-byte message goes out as 00 00 00 2C and
        // 48 bytes in all.
        appendInt32(framed, static_cast<int32_t>(message.size()));
        framed.insert(framed.end(), message.begin(), message.end());
        const int sent = socket.sendBytes(framed.data(), static_cast<int>(framed.size()));
        socket.close();
        // sendBytes() may take fewer bytes than offered. The throw leads a cut frame into the same
        // failure path as other errors, through the Poco::Exception handler below.
        if (sent != static_cast<int>(framed.size())) throw Poco::IOException("message sent only in part");
        online_ = true;
        return true;
    } catch (const Poco::Net::NetException& e) {
        logger_.warning("Network error sending TCP OSC to " + endpointText() + " (" +
                        safeLogText(e.displayText()) + ")");
    } catch (const Poco::Exception& e) {
        // A connect time-out is a Poco::TimeoutException, not a NetException, so it is logged
        // here.
        logger_.warning("Poco exception in TCP OSC send: " + safeLogText(e.displayText()));
    }
    online_ = false;
    return false;
}

bool ObsbotOscClient::sendInt(const std::string& address, int32_t value) {
    return send(buildObsbotOscMessage(address, value));
}

bool ObsbotOscClient::recallPreset(int preset) {
    // The operator's presets start at 1, the wire's at 0: preset 3 is sent as 2. Zero and negative
    // numbers become 0, the same as preset 1.
    const int32_t idx = preset > 0 ? preset - 1 : 0;
    // The throttle holds back only the log line; the command itself goes out on every call.
    if (auto line = recallLines_.admit("Recalling OBSBOT OSC preset " + std::to_string(preset) + " (idx " +
                                       std::to_string(idx) + ") on " + safeLogText(name_) + " (" +
                                       safeLogText(host_) + ")"))
        logger_.information(*line);
    // Where two messages go out, both are sent; the command's result is that of the first.
    switch (group()) {
        case Group::Tail: {
            const bool ok = sendInt(kTailAirPreset, idx);
            // A separate send with its own socket. It also sets the online flag, so isOnline()
            // then speaks of this message while the return value speaks of the first.
            sendInt(kTailPreset, idx);
            return ok;
        }
        case Group::Webcam:
            // A positive device index goes first, before the preset: device 1 with preset 3 sends
            // 1 and 2. With an index of 0 or less the preset travels alone.
            if (deviceIndex_ > 0) return send(buildObsbotOscMessage(kTinyPreset, deviceIndex_, idx));
            return sendInt(kTinyPreset, idx);
        case Group::Other: {
            const bool ok = sendInt(kTailAirPreset, idx);
            sendInt(kTinyPreset, idx);
            return ok;
        }
    }
    // Every enumerator returns inside the switch; this line serves only a value outside the enum.
    return false;
}

bool ObsbotOscClient::resetGimbal() {
    logger_.information("Resetting OBSBOT gimbal on " + safeLogText(name_));
    return send(buildObsbotOscMessage(kResetGimbal));
}

bool ObsbotOscClient::setAiMode(int mode) {
    logger_.information("Setting OBSBOT AI mode " + std::to_string(mode) + " on " + safeLogText(name_));
    // Unlike a preset, the mode is sent as given, with no shift. Models of the Other group get the
    // webcam address alone, not both.
    return sendInt(group() == Group::Tail ? kTailAirAiMode : kTinyAiMode, mode);
}

bool ObsbotOscClient::toggleAiLock() {
    logger_.information("Toggling OBSBOT AI lock on " + safeLogText(name_));
    return sendInt(group() == Group::Tail ? kTailAirAiMode : kTinyAiLock, 1);
}

bool ObsbotOscClient::setWakeSleep(bool wake) {
    logger_.information(std::string("Setting OBSBOT wake/sleep (") + (wake ? "Wake" : "Sleep") + ") on " +
                        safeLogText(name_));
    return sendInt(kWakeSleep, wake ? 1 : 0);
}

bool ObsbotOscClient::probe() {
    // The mutex is not recursive, so this must not call sendUdp() or sendTcp(), which lock it
    // themselves; hence the sockets opened here.
    std::lock_guard lock(sendMutex_);
    try {
        const Poco::Net::SocketAddress address(host_, port_);
        if (transport_ == "tcp") {
            Poco::Net::StreamSocket socket;
            socket.connect(address, kProbeConnectTimeout);
            socket.close();
        } else {
            Poco::Net::DatagramSocket socket(address.family());
            socket.setSendTimeout(kUdpSendTimeout);
            const auto ping = buildObsbotOscMessage(kPing);
            socket.sendTo(ping.data(), static_cast<int>(ping.size()), address);
            socket.close();
        }
        online_ = true;
        return true;
    } catch (const std::exception& e) {
        // Catches std::exception, the base of Poco's exceptions, so one handler covers lookup,
        // connect and send.
        logger_.warning("Connection probe failed for " + safeLogText(name_) + " (" + endpointText() +
                        "): " + safeExceptionText(e));
    }
    online_ = false;
    return false;
}

}  // namespace lumastra
