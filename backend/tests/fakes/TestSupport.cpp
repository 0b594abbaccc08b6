/*
 * Gives tests a temporary folder, whole-file reading and writing, line splitting and a network
 * namespace with loopback alone. The file helpers work in binary mode, so contents are compared
 * byte for byte. runInPrivateNetwork does its work on a thread it joins before returning, which is
 * why the thread may set the caller's locals.
 */
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumastra::test {

TempDir::TempDir() {
    path_ = Poco::TemporaryFile::tempName();
    Poco::File(path_).createDirectories();
}

TempDir::~TempDir() {
    try {
        // Recursive, so the folder need not be empty.
        Poco::File(path_).remove(true);
    } catch (...) {
        // A test that left something odd behind must not fail in its destructor.
    }
}

std::string TempDir::file(const std::string& name) const { return Poco::Path(path_, name).toString(); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    // An empty file inserts nothing and sets the stream's fail bit, but the text returned is still
    // empty.
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

// "a\n\nb\n" gives "a", "" and "b": an empty line is kept, the final line feed adds none, and a
// carriage return stays in its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool runInPrivateNetwork(const std::function<void()>& body) {
    // A network namespace belongs to the thread that made it: the rest of the process keeps its own.
    bool made = false;
    std::exception_ptr failure;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        // The new namespace's loopback starts down.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return;
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
            // Added to the flags just read, so the others stay as they were.
            request.ifr_flags |= IFF_UP;
            made = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        ::close(fd);
        if (!made) return;
        try {
            body();
        } catch (...) {
            // Kept for the caller, since an exception leaving the thread would end the program.
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
    return made;
}

}  // namespace lumastra::test
