#pragma once

// Whole-file replacement that a reader, or a process killed at any moment, sees as either the
// old content or the new one, never a part.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumastra {

// Writes content byte for byte to path + ".tmp" (a plain file, mode 0600, never through a symbolic link),
// forces it to disk, renames it over path and forces the folder entry to disk. True when path
// now holds content. On failure error (when given) is set to "cannot open <tmp>: <reason>",
// "cannot write <tmp>: <reason>" or "cannot replace <path>: <reason>", and no temporary file is left.
// The folder must exist. Logs nothing. Two calls for the same path must not overlap.
bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error = nullptr);

// Where a symbolic link at path finally leads (a relative target taken from the link's folder),
// so that a file kept elsewhere through a link is replaced there and the link stays; path itself
// when it is no link, and for a loop of links.
std::string finalLinkTarget(const std::string& path);

// Reads a plain file of at most maxBytes, the counterpart of the writer for small private files.
// Nothing when there is no file. Throws std::runtime_error (its text the reason) for a link,
// anything but a plain file, a longer file or a read failure.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

// Deletes a plain file; every failure (a missing file included) is ignored.
void removeQuietly(const std::string& path);

}  // namespace lumastra
