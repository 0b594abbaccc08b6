#pragma once

// The built service program started as a process of its own, for black-box tests: its standard
// output and error go to files, signals can be sent to it, and its end is awaited with a deadline.

#include "fakes/ChildProcess.h"
#include "fakes/PeerListeners.h"  // freePort for the service's ports

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumastra::test {

class ServiceProcess {
public:
    // Starts `program` with `args` in the folder `workDir` (which also receives "stdout.txt" and
    // "stderr.txt"), with the test's environment plus `env` (a value replaces an inherited one).
    ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir, const std::map<std::string, std::string>& env = {});
    // Kills a process that is still running, and reaps it.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // The end of the process, once it ended within `deadline`.
    std::optional<ChildStatus> waitExit(std::chrono::milliseconds deadline);
    // Standard output and standard error as written so far.
    std::string out() const;
    std::string err() const;
    // Polls until `text` appears in standard output or error, or the deadline passes (or the
    // process ends without it).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline);

private:
    pid_t pid_ = -1;
    std::optional<ChildStatus> ended_;
    std::string outPath_;
    std::string errPath_;
};

}  // namespace lumastra::test
