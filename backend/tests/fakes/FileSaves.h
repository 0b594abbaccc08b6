#pragma once

// Counts the saves of one file that is written by replacing it through a rename of a temporary file
// made in its folder (as the settings file is), from the kernel's notifications: each rename onto
// the file is queued by the time the rename returns, so a count read afterwards is exact.

#include <string>

namespace lumastra::test {

class FileSaves {
public:
    // Watches the folder of `filePath`; throws std::runtime_error when it cannot.
    explicit FileSaves(const std::string& filePath);
    ~FileSaves();
    FileSaves(const FileSaves&) = delete;
    FileSaves& operator=(const FileSaves&) = delete;

    // Renames onto the file since the watch began.
    int count();

private:
    int fd_ = -1;
    std::string name_;
    int count_ = 0;
};

}  // namespace lumastra::test
