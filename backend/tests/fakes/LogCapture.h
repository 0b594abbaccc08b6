#pragma once

// Records what one named logger writes while the capture lives, and restores its channel after.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace lumastra::test {

struct CapturedLine {
    int priority;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    // The texts of all lines, one per line, for failure messages.
    std::string dump() const;
    // True when some line of at least the given priority (a lower number is more severe) contains the text.
    bool contains(const std::string& text, int mostSeverePriority = Poco::Message::PRIO_TRACE) const;
    // Number of lines whose text starts with the prefix.
    int count(const std::string& prefix) const;
    void clear();
    // The texts of the lines of exactly this priority, in order.
    std::vector<std::string> texts(int priority) const;
    // How many lines begin with the text.
    int countStartingWith(const std::string& prefix) const;

private:
    class Sink;
    Poco::Logger& logger_;
    Poco::AutoPtr<Poco::Channel> previous_;
    int previousLevel_;
    Poco::AutoPtr<Sink> sink_;
};

}  // namespace lumastra::test
