#include "fakes/FileSaves.h"

#include <Poco/Path.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumastra::test {

// GCC 12 at -O2 reports an impossible overlap inside std::string's copy here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
FileSaves::FileSaves(const std::string& filePath) {
    const Poco::Path path(filePath);
    name_ = path.getFileName();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    std::string folder = path.parent().toString();
    if (folder.empty()) folder = ".";
    // The kernel merges an event into the one queued last when they look alike, and renames onto
    // the same name do: watching the creation of each save's temporary file as well puts another
    // event between any two of them.
    if (::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("inotify watch of " + folder + ": " + std::strerror(error));
    }
}
#pragma GCC diagnostic pop

FileSaves::~FileSaves() {
    ::close(fd_);
}

int FileSaves::count() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) ++count_;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return count_;
}

}  // namespace lumastra::test
