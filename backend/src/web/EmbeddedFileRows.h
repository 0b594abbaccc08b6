#pragma once

// The rows that the build's generator writes from the web UI's output (a source in the build
// folder): one per file, and the 32-byte table that every stored file is scrambled with.

#include <cstddef>

namespace lumastra::embedded {

struct FileRow {
    const char* path;
    const unsigned char* data;
    unsigned long long size;
    const char* contentType;
    bool immutable;
    bool gzip;
};

extern const unsigned char kScrambleTable[32];
extern const FileRow kFileRows[];
extern const std::size_t kFileRowCount;

}  // namespace lumastra::embedded
