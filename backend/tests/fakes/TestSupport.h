#pragma once

// Helpers shared by the tests: temporary folders, whole files and a network of one's own.

#include <functional>
#include <string>
#include <vector>

namespace lumastra::test {

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Reads a whole file; throws when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file, replacing it.
void writeFile(const std::string& path, const std::string& content);
// The text's lines without their line feeds.
std::vector<std::string> lines(const std::string& text);

// Runs body on a thread of its own inside a fresh network namespace where only loopback exists:
// nothing can leave the machine (a name look-up fails at once), and fixed ports are free there.
// Sockets made in body and threads started from it belong to that namespace. False, with body
// not run, when the namespace cannot be made (it needs root). What body throws is rethrown.
bool runInPrivateNetwork(const std::function<void()>& body);

}  // namespace lumastra::test
