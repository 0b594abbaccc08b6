#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumastra {

namespace {

bool writeAll(int fd, std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// After the rename the new name must reach the disk too, or a power loss can bring the old
// file back. A folder that cannot be synced (some file systems refuse) changes nothing of the
// result: the target already holds the content.
void syncFolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error) {
    const std::string tmp = path + ".tmp";
    // Non-blocking, so that a named pipe at the temporary name cannot hold the writer up; only a plain
    // file is written and renamed over the target.
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::string reason = fd < 0 ? std::strerror(errno) : "not a plain file";
        if (fd >= 0) ::close(fd);
        if (error) *error = "cannot open " + tmp + ": " + reason;
        return false;
    }
    // A stale temporary file made by someone else may carry a wider mode; the content may hold secrets.
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = ok && writeAll(fd, content);
    ok = ok && ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    // Closed whatever happened before; on Linux the descriptor is gone even when close reports an error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        removeQuietly(tmp);
        if (error) *error = "cannot write " + tmp + ": " + std::strerror(err);
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        removeQuietly(tmp);
        if (error) *error = "cannot replace " + path + ": " + std::strerror(err);
        return false;
    }
    syncFolderOf(path);
    return true;
}

std::string finalLinkTarget(const std::string& path) {
    std::string current = path;
    // As many hops as the system itself follows; a loop gives the path back unresolved.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return path;
        target.resize(static_cast<std::size_t>(n));
        if (target.front() != '/') {
            const auto slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = std::move(target);
    }
    return path;
}

void removeQuietly(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    ::unlink(path.c_str());
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    // Never through a link, never from a pipe or device that could hold the start-up thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        if (err == ELOOP) throw std::runtime_error("it is a symbolic link");
        throw std::runtime_error(std::strerror(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("it is not a plain file");
    if (static_cast<std::size_t>(st.st_size) > maxBytes)
        throw std::runtime_error("it is larger than " + std::to_string(maxBytes) + " bytes");
    std::string content;
    char piece[4096];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::strerror(errno));
        }
        if (n == 0) break;
        content.append(piece, static_cast<std::size_t>(n));
        if (content.size() > maxBytes)
            throw std::runtime_error("it is larger than " + std::to_string(maxBytes) + " bytes");
    }
    return content;
}

}  // namespace lumastra
