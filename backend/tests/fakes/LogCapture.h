#pragma once

// Records what one named logger writes while the capture lives, for tests that check log texts.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace lumastra::test {

class LogCapture {
public:
    struct Line {
        Poco::Message::Priority priority;
        std::string text;
    };

    explicit LogCapture(const std::string& loggerName);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Number of lines whose text starts with the prefix.
    int count(const std::string& prefix) const;
    bool contains(const std::string& text) const;
    void clear();

private:
    class Recorder;
    std::string name_;
    Poco::AutoPtr<Recorder> recorder_;
    Poco::AutoPtr<Poco::Channel> previousChannel_;
    int previousLevel_;
};

}  // namespace lumastra::test
