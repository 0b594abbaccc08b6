#pragma once

// A real client on another computer for in-process tests: the calling thread moves into a private
// network namespace of its own (loopback up), joined by a veth pair to a second namespace that
// plays the other computer. Addresses exist only inside these namespaces. Needs root.

#include <functional>
#include <string>
#include <vector>

namespace lumastra::test {

class PeerNetwork {
public:
    static constexpr const char* kHere = "10.211.0.1";
    static constexpr const char* kPeer = "10.211.0.2";

    // Throws std::runtime_error when a step fails (the thread is back in its namespace then).
    PeerNetwork();
    // Removes the other computer and takes the thread back to the namespace it came from.
    ~PeerNetwork();
    PeerNetwork(const PeerNetwork&) = delete;
    PeerNetwork& operator=(const PeerNetwork&) = delete;

    // Runs `work` on a thread inside the other computer's namespace: sockets it makes belong there
    // and may be used from any thread afterwards. What it throws reaches the caller.
    void runAsPeer(const std::function<void()>& work) const;

    // Gives the other computer `count` more addresses, 10.211.0.3 on, and returns them: each plays
    // one more computer for the service's per-address rules (bind a socket to it before connecting).
    std::vector<std::string> addPeerAddresses(int count);

    // The other computer's namespace, for "ip netns exec".
    const std::string& peerName() const { return peer_; }

private:
    void undo();

    int original_ = -1;
    std::string peer_;
    std::string peerLink_;
    int added_ = 0;
};

}  // namespace lumastra::test
