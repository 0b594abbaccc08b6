#include "fakes/LogCapture.h"

#include <Poco/Logger.h>

namespace lumastra::test {

class LogCapture::Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        std::lock_guard lock(mutex);
        lines.push_back({msg.getPriority(), msg.getText()});
    }
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

LogCapture::LogCapture(const std::string& loggerName) : name_(loggerName), recorder_(new Recorder) {
    auto& logger = Poco::Logger::get(name_);
    previousChannel_ = logger.getChannel();
    previousLevel_ = logger.getLevel();
    logger.setChannel(recorder_);
    logger.setLevel(Poco::Message::PRIO_DEBUG);
}

LogCapture::~LogCapture() {
    auto& logger = Poco::Logger::get(name_);
    logger.setChannel(previousChannel_);
    logger.setLevel(previousLevel_);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->lines;
}

int LogCapture::count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : lines())
        n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.text == text) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(recorder_->mutex);
    recorder_->lines.clear();
}

}  // namespace lumastra::test
