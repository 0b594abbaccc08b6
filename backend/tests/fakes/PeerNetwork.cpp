/*
 * Puts the calling thread into a new network namespace and uses `ip` commands to link it by a veth
 * pair to a second, named one. The descriptor of the old namespace is opened first, as undo()
 * needs it to go back. Namespaces are switched per thread, so the object must be destroyed on the
 * thread that made it, and runAsPeer uses a short-lived thread to leave the caller where it is.
 */
#include "fakes/PeerNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace lumastra::test {

namespace {

void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

PeerNetwork::PeerNetwork() {
    // "thread-self" and not "self", which would show the main thread's namespace.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) throw std::runtime_error(std::string("own namespace: ") + std::strerror(errno));
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        ::close(original_);
        throw std::runtime_error(std::string("unshare: ") + std::strerror(error));
    }
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    // Interface names hold at most 15 characters, hence a short prefix and the thread number
    // alone.
    const std::string here = "lmh" + std::to_string(::gettid());
    const std::string there = "lmp" + std::to_string(::gettid());
    try {
        sh("ip link set lo up");
        // Set before the namespace is made, so that undo() removes it whichever later step fails.
        peer_ = "lmpeer" + id;
        peerLink_ = there;
        sh("ip netns add " + peer_);
        sh("ip link add " + here + " type veth peer name " + there + " netns " + peer_);
        sh("ip addr add " + std::string(kHere) + "/24 dev " + here + " && ip link set " + here + " up");
        sh("ip netns exec " + peer_ + " sh -c 'ip addr add " + std::string(kPeer) + "/24 dev " + there +
           " && ip link set " + there + " up && ip link set lo up'");
    } catch (...) {
        undo();
        throw;
    }
}

PeerNetwork::~PeerNetwork() {
    undo();
}

// Can run twice: the cleared name and the -1 turn a second call into nothing.
void PeerNetwork::undo() {
    if (!peer_.empty() && std::system(("ip netns del " + peer_ + " 2>/dev/null").c_str()) != 0) {
        // Gone with the namespace already.
    }
    peer_.clear();
    if (original_ >= 0) {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
        original_ = -1;
    }
}

std::vector<std::string> PeerNetwork::addPeerAddresses(int count) {
    std::vector<std::string> added;
    for (int i = 0; i < count; ++i) {
        // The count goes on between calls: two addresses end in 3 and 4, the next call starts at
        // 5.
        const std::string address = "10.211.0." + std::to_string(3 + added_++);
        sh("ip netns exec " + peer_ + " ip addr add " + address + "/24 dev " + peerLink_);
        added.push_back(address);
    }
    return added;
}

void PeerNetwork::runAsPeer(const std::function<void()>& work) const {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            const int fd = ::open(("/var/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                const int error = errno;
                if (fd >= 0) ::close(fd);
                throw std::runtime_error("entering " + peer_ + ": " + std::strerror(error));
            }
            ::close(fd);
            work();
        } catch (...) {
            // An exception leaving a thread would end the program, so it is carried over the join
            // and rethrown.
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lumastra::test
