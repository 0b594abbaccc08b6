/*
 * Sends VISCA commands over UDP, each behind an 8-byte header, and reads the camera's answer where
 * one is wanted. recallPreset() and home() go through sendCommand(), whose result says only
 * whether the packet was sent; check() sends an inquiry and succeeds only when an answer comes.
 * One mutex is held for a whole exchange, the wait included, so sequence numbers and answers of
 * two callers cannot mix. A second one guards just the stored answer, so lastAnswer() need not
 * wait for an exchange to end.
 */
#include "devices/ViscaPtzClient.h"

#include "core/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <optional>

namespace lumastra {

namespace {

// Applies to the send and to the wait for a reply separately, so one exchange can hold the send
// mutex for about 2 s, plus the name lookup.
constexpr auto kTimeout = std::chrono::seconds(1);
constexpr std::size_t kReplyBufferSize = 64;

const uint8_t kHome[] = {0x81, 0x01, 0x06, 0x04, 0xFF};
const uint8_t kPowerInquiry[] = {0x81, 0x09, 0x04, 0x00, 0xFF};

Poco::Timespan toTimespan(std::chrono::microseconds d) {
    // The one-argument Timespan counts microseconds. The parameter type makes chrono convert
    // first: 1 s arrives as 1000000.
    return Poco::Timespan(d.count());
}

// Waits up to kTimeout for a datagram from the camera. Only the camera itself may answer: a
// datagram from any other address or port is dropped and the wait goes on, so no third party can
// make an unreachable camera look reachable. The camera's datagram as it came, or nothing.
std::optional<std::vector<uint8_t>> awaitReply(Poco::Net::DatagramSocket& socket,
                                               const Poco::Net::SocketAddress& camera) {
    // Fixed once for the whole wait. A stray datagram after 300 ms leaves 700 ms, not a fresh
    // second, so a stream of them cannot prolong the loop.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    uint8_t reply[kReplyBufferSize];
    for (;;) {
        // Worked out anew each round; anything under 1 ms, negative values included, counts as
        // time up.
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // A zero receive time-out would mean "wait for ever".
        if (left.count() < 1000) return std::nullopt;
        socket.setReceiveTimeout(toTimespan(left));
        Poco::Net::SocketAddress sender;
        int received = 0;
        try {
            received = socket.receiveFrom(reply, sizeof reply, sender);
        } catch (const Poco::TimeoutException&) {
            // The time-out was all that remained until the deadline, so there is no point in
            // another round.
            return std::nullopt;
        } catch (const Poco::Net::ConnectionRefusedException&) {
            continue;  // a stale ICMP error is no reply
        } catch (const Poco::Net::ConnectionResetException&) {
            // Windows reports an ICMP "port unreachable" on a UDP socket as a connection reset.
            continue;
        }
        // An empty datagram is passed over too, so a returned vector holds at least one byte.
        if (received >= 1 && sender == camera)
            return std::vector<uint8_t>(reply, reply + static_cast<std::size_t>(received));
    }
}

}  // namespace

// Header fields are big-endian: type and payload length in 2 bytes each, the sequence in 4. A
// 7-byte payload with sequence 258 gives length 00 07, sequence 00 00 01 02 and 15 bytes in all.
// The length must fit 16 bits.
std::vector<uint8_t> buildViscaPacket(uint16_t type, uint32_t sequence, const uint8_t* payload,
                                      std::size_t length) {
    std::vector<uint8_t> packet;
    packet.reserve(8 + length);
    packet.push_back(static_cast<uint8_t>(type >> 8));
    packet.push_back(static_cast<uint8_t>(type));
    packet.push_back(static_cast<uint8_t>(length >> 8));
    packet.push_back(static_cast<uint8_t>(length));
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<uint8_t>(sequence >> shift));
    packet.insert(packet.end(), payload, payload + length);
    return packet;
}

// `awaitAnswers` concerns commands only; check() waits for a reply whatever it says.
ViscaPtzClient::ViscaPtzClient(std::string id, std::string name, std::string host, int port,
                               bool awaitAnswers, std::function<std::chrono::steady_clock::time_point()> now)
    : id_(std::move(id)),
      name_(std::move(name)),
      host_(std::move(host)),
      port_(static_cast<uint16_t>(port)),
      awaitAnswers_(awaitAnswers),
      recallLines_(std::chrono::seconds(10), std::move(now)),
      logger_(Poco::Logger::get("ViscaPtzClient")) {}

bool ViscaPtzClient::recallPreset(int preset) {
    if (auto line = recallLines_.admit("Recalling VISCA preset " + std::to_string(preset) + " on PTZ " +
                                       safeLogText(name_)))
        logger_.information(*line);
    // Presets are 1-based for the operator and 0-based on the wire; only the low 8 bits travel.
    const uint8_t index = preset > 0 ? static_cast<uint8_t>((preset - 1) & 0xFF) : 0;
    // Preset 6 gives index 5. Preset 257 gives 256 & 0xFF = 0, the same as preset 1, and so do
    // zero and negative numbers.
    const uint8_t payload[] = {0x81, 0x01, 0x04, 0x3F, 0x02, index, 0xFF};
    return sendCommand(payload, sizeof payload);
}

bool ViscaPtzClient::home() {
    return sendCommand(kHome, sizeof kHome);
}

bool ViscaPtzClient::sendCommand(const uint8_t* payload, std::size_t length) {
    // Refused before any state changes: the previous answer stays and no sequence number is used.
    if (payload == nullptr || length == 0) return false;
    std::lock_guard lock(sendMutex_);
    answered_ = false;
    // Cleared before sending, so that a failed or unanswered command does not leave the reply to
    // an earlier one.
    keepAnswer({});
    try {
        const Poco::Net::SocketAddress address(host_, port_);
        Poco::Net::DatagramSocket socket(address.family());
        socket.setSendTimeout(toTimespan(kTimeout));
        // Commands and inquiries share the counter, which sendMutex_ guards. It advances before
        // the send, so a failed send uses up a number too.
        const auto packet = buildViscaPacket(kViscaCommand, sequence_++, payload, length);
        socket.sendTo(packet.data(), static_cast<int>(packet.size()), address);
        if (awaitAnswers_) {
            // Needs its own try: an error during the wait would otherwise reach the outer handlers
            // and report a sent command as false.
            try {
                const auto answer = awaitReply(socket, address);
                // The content is not examined, so an error reply from the camera counts as an
                // answer as well.
                if (answer) keepAnswer(*answer);
                answered_ = answer.has_value();
            } catch (const Poco::Exception&) {
                // Sent all the same; only the answer is unknown.
            }
        }
        socket.close();
        return true;
    } catch (const Poco::Net::NetException& e) {
        logger_.warning("Network error sending VISCA to " + safeLogText(host_) + ": " +
                        safeLogText(e.displayText()));
    } catch (const Poco::Exception& e) {
        logger_.warning("Poco exception in VISCA command: " + safeLogText(e.displayText()));
    }
    return false;
}

std::vector<uint8_t> ViscaPtzClient::lastAnswer() const {
    // Returns a copy made under the lock; it is empty while an exchange is still waiting or when
    // nothing came back.
    std::lock_guard lock(answerMutex_);
    return answer_;
}

void ViscaPtzClient::keepAnswer(std::vector<uint8_t> answer) {
    // Called with sendMutex_ held, so the order is sendMutex_, then answerMutex_. Taking them the
    // other way round elsewhere could deadlock.
    std::lock_guard lock(answerMutex_);
    answer_ = std::move(answer);
}

bool ViscaPtzClient::check() {
    std::lock_guard lock(sendMutex_);
    keepAnswer({});
    try {
        const Poco::Net::SocketAddress address(host_, port_);
        Poco::Net::DatagramSocket socket(address.family());
        socket.setSendTimeout(toTimespan(kTimeout));
        const auto packet = buildViscaPacket(kViscaInquiry, sequence_++, kPowerInquiry, sizeof kPowerInquiry);
        socket.sendTo(packet.data(), static_cast<int>(packet.size()), address);
        const auto answer = awaitReply(socket, address);
        keepAnswer(answer.value_or(std::vector<uint8_t>{}));
        return answer.has_value();
    } catch (const Poco::Exception& e) {
        // Here an error during the wait means failure, unlike in sendCommand(): without an answer
        // the camera is not shown to be reachable.
        logger_.warning("VISCA check of " + safeLogText(host_) + " failed: " + safeLogText(e.displayText()));
    }
    return false;
}

}  // namespace lumastra
