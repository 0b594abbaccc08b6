#include "core/Logging.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>

namespace lumastra {

namespace {

constexpr std::size_t kMaxSafeText = 200;

// Drops a UTF-8 sequence that the cut left incomplete at the end of text.
void dropPartialUtf8Tail(std::string& text) {
    std::size_t i = text.size();
    std::size_t continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0) return;
    const auto lead = static_cast<unsigned char>(text[i - 1]);
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    else
        return;  // ASCII or a stray byte: nothing was split
    if (continuation + 1 < length) text.resize(i - 1);
}

constexpr int kLogArchives = 5;
constexpr Poco::UInt64 kLogRotateBytes = 2 * 1024 * 1024;
// The log names client addresses and what they did: readable by the service's group at most.
constexpr mode_t kLogFileMode = 0640;

// Makes the file at path (created when `create`) no more open than kLogFileMode. Only a plain file
// of this user is changed; a link, or anything that cannot be opened, is left as it stands.
void keepPrivate(const std::string& path, bool create) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0),
                          kLogFileMode);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777 & ~kLogFileMode) != 0)
        (void)::fchmod(fd, st.st_mode & kLogFileMode);
    ::close(fd);
}

// The file channel with numbered archives (0 the newest), keeping the newest kLogArchives of them.
// It rotates by itself rather than through the library: the library makes the new file with the
// process's umask (0644 as a rule) and writes to it at once, and its count purge picks its victim
// by modification time in whole seconds, which can delete a newer archive. Here the new file is
// made 0640 before anything is written, and the archives move up by number.
class NumberedFileChannel : public Poco::FileChannel {
public:
    explicit NumberedFileChannel(const std::string& path) : Poco::FileChannel(path) {
        setProperty("times", "local");
        setProperty("flush", "true");
    }

    void log(const Poco::Message& msg) override {
        std::lock_guard lock(mutex_);
        if (!opened_) {
            keepPrivate(path(), true);
            for (int n = 0; n < kLogArchives; ++n)
                keepPrivate(archivePath(n), false);
            opened_ = true;
            struct stat st {};
            if (::stat(path().c_str(), &st) == 0 && static_cast<Poco::UInt64>(st.st_size) >= kLogRotateBytes)
                rotate();
        } else if (size() >= kLogRotateBytes) {
            rotate();
        }
        Poco::FileChannel::log(msg);  // opens the file when it is closed
    }

    void close() override {
        std::lock_guard lock(mutex_);
        Poco::FileChannel::close();
        opened_ = false;
    }

protected:
    ~NumberedFileChannel() override = default;

private:
    std::string archivePath(int n) const { return path() + "." + std::to_string(n); }

    // Under mutex_. A rename that fails throws: the guard below reports it.
    void rotate() {
        Poco::FileChannel::close();
        for (int n = kLogArchives - 1; n > 0; --n) {
            Poco::File newer(archivePath(n - 1));
            if (newer.exists()) newer.renameTo(archivePath(n));
        }
        Poco::File(path()).renameTo(archivePath(0));
        keepPrivate(path(), true);
    }

    std::mutex mutex_;
    bool opened_ = false;
};

// The log file behind a guard: a failure to open or write it is reported once on standard error
// and never reaches the code that logs; its lines then go to the fallback channel (the console),
// unless the console already gets every line anyway.
class GuardedFileChannel : public Poco::Channel {
public:
    GuardedFileChannel(Poco::AutoPtr<Poco::Channel> file, std::string path,
                       Poco::AutoPtr<Poco::Channel> fallback)
        : file_(std::move(file)), path_(std::move(path)), fallback_(std::move(fallback)) {}

    void log(const Poco::Message& msg) override {
        if (!checked_.exchange(true, std::memory_order_acq_rel)) {
            // The library opens the file with a blocking open: a named pipe (or a device) in the
            // log file's place would hold up the first line for good.
            struct stat st {};
            if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fail("not a plain file");
        }
        if (!failed_.load(std::memory_order_acquire)) {
            try {
                file_->log(msg);
                return;
            } catch (const Poco::Exception& e) {
                fail(e.displayText());
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
        if (fallback_) {
            try {
                fallback_->log(msg);
            } catch (...) {
                // The console is the last resort; a line it cannot take is lost, the caller goes on.
            }
        }
    }

    void close() override {
        try {
            file_->close();
        } catch (...) {
        }
    }

protected:
    ~GuardedFileChannel() override = default;

private:
    void fail(const std::string& reason) {
        if (failed_.exchange(true, std::memory_order_acq_rel)) return;
        close();
        std::cerr << "Could not write the log file " << safeLogText(path_) << ": " << safeLogText(reason)
                  << "; logging goes on to the console" << std::endl;
    }

    Poco::AutoPtr<Poco::Channel> file_;
    std::string path_;
    Poco::AutoPtr<Poco::Channel> fallback_;
    std::atomic<bool> checked_{false};
    std::atomic<bool> failed_{false};
};

}  // namespace

std::string safeLogText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() < kMaxSafeText ? text.size() : kMaxSafeText);
    bool cut = false;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            if (out.size() + 4 > kMaxSafeText) {
                cut = true;
                break;
            }
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            if (out.size() + 1 > kMaxSafeText) {
                cut = true;
                break;
            }
            out += ch;
        }
    }
    if (cut) dropPartialUtf8Tail(out);
    return out;
}

std::string safeExceptionText(const std::exception& e) {
    if (const auto* library = dynamic_cast<const Poco::Exception*>(&e))
        return safeLogText(library->displayText());
    return safeLogText(e.what());
}

std::string logFilePath(const std::string& settingsDirectory) {
    Poco::Path path(settingsDirectory);
    path.makeDirectory();
    path.setFileName("lumastra.log");
    return path.toString();
}

Poco::AutoPtr<Poco::Channel> makeLogChannel(const std::string& settingsDirectory, bool interactive) {
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(std::string(kLogPattern)));
    formatter->setProperty("times", "local");

    const std::string path = logFilePath(settingsDirectory);
    Poco::AutoPtr<Poco::Channel> file(new NumberedFileChannel(path));

    Poco::AutoPtr<Poco::Channel> console;
    if (!interactive) console = new Poco::ConsoleChannel;
    Poco::AutoPtr<Poco::Channel> guarded(new GuardedFileChannel(file, path, console));

    Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
    splitter->addChannel(new Poco::FormattingChannel(formatter, guarded));
    if (interactive) splitter->addChannel(new Poco::FormattingChannel(formatter, new Poco::ConsoleChannel));
    return splitter;
}

void setupLogging(const std::string& settingsDirectory, bool interactive) {
    try {
        auto channel = makeLogChannel(settingsDirectory, interactive);
        // The registry sets channels only on loggers that exist: make sure the root does, so that
        // loggers made later take the channel from it.
        Poco::Logger::root();
        Poco::Logger::setChannel("", channel);
    } catch (const Poco::Exception& e) {
        std::cerr << "Could not open the log file in " << safeLogText(settingsDirectory) << ": "
                  << safeLogText(e.displayText()) << std::endl;
    }
}

}  // namespace lumastra
