/*
 * Swaps a collecting channel into a Poco logger and answers questions about the text it gathered.
 * Writers append under the sink's mutex; the queries go through lines(), which copies under that
 * same mutex, so they scan a snapshot without holding up logging threads. The destructor puts back
 * the saved channel and level.
 */
#include "fakes/LogCapture.h"

#include <Poco/Message.h>

namespace lumastra::test {

class LogCapture::Sink : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        std::lock_guard lock(mutex);
        lines.push_back({static_cast<int>(msg.getPriority()), msg.getText()});
    }
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

// The true makes previous_ take its own reference, so the old channel survives being replaced on
// the logger.
LogCapture::LogCapture(const std::string& loggerName)
    : logger_(Poco::Logger::get(loggerName)),
      previous_(logger_.getChannel(), true),
      previousLevel_(logger_.getLevel()),
      sink_(new Sink) {
    logger_.setChannel(sink_);
    // Debug (7) and trace (8) messages are dropped here, whatever level the logger had before.
    logger_.setLevel(Poco::Message::PRIO_INFORMATION);
}

LogCapture::~LogCapture() {
    logger_.setChannel(previous_);
    logger_.setLevel(previousLevel_);
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

// GCC 12 at -O2 reports an impossible overlap inside std::string's operator+ here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string LogCapture::dump() const {
    std::string out;
    for (const auto& line : lines())
        out += "[" + std::to_string(line.priority) + "] " + line.text + "\n";
    return out;
}
#pragma GCC diagnostic pop

// Lower numbers are more severe: with a limit of 4 (warning), an error (3) matches and an
// information line (6) does not.
bool LogCapture::contains(const std::string& text, int mostSeverePriority) const {
    for (const auto& line : lines())
        if (line.priority <= mostSeverePriority && line.text.find(text) != std::string::npos) return true;
    return false;
}

int LogCapture::count(const std::string& prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start; an empty prefix counts
    // every line.
    for (const auto& line : lines()) n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
}

std::vector<std::string> LogCapture::texts(int priority) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (line.priority == priority) out.push_back(line.text);
    return out;
}

int LogCapture::countStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : lines())
        if (line.text.rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace lumastra::test
