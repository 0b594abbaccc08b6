#pragma once

// The process's log: one channel shared by every named logger, writing "lumastra.log" in the
// settings folder (rotated at 2 MiB, five numbered archives) and, when interactive, the console.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <exception>
#include <string>
#include <string_view>

namespace lumastra {

// The line layout of every log line, in local time.
inline constexpr std::string_view kLogPattern = "%Y-%m-%d %H:%M:%S.%i [%p] %s: %t";

// Text from outside (paths, addresses, words from peers) made fit for a log line: bytes below
// 0x20 and 0x7F become "\xNN" (two upper-case hex digits), and the result is cut to at most
// 200 bytes, never inside an escape or inside a UTF-8 sequence.
std::string safeLogText(std::string_view text);

// A caught exception's text made fit for a log line: a library exception's display text, any
// other's what(), through safeLogText (error texts repeat hosts, paths and peers' words).
std::string safeExceptionText(const std::exception& e);

// "lumastra.log" in the given settings folder; an empty folder means the working directory.
std::string logFilePath(const std::string& settingsDirectory);

// Builds the log channel: the pattern formatter in front of the log file and, when interactive,
// in front of the console as well. A log file that cannot be opened or written is reported once
// on standard error; from then on its lines go to the console, and no logging call throws
// because of it. Throws the library's exceptions when the folder text is no usable path.
Poco::AutoPtr<Poco::Channel> makeLogChannel(const std::string& settingsDirectory, bool interactive);

// Installs makeLogChannel's channel on every logger, existing and future (their level stays the
// root's, information).
// When the channel cannot be built, "Could not open the log file in <folder>: <reason>" goes to
// standard error and the loggers keep the channel they had.
void setupLogging(const std::string& settingsDirectory, bool interactive);

}  // namespace lumastra
