/*
 * Replaces the running program by `unshare`, whose shell brings loopback up and then starts the
 * same executable with the same arguments. The environment flag set beforehand makes that second
 * run return at once.
 */
#include "fakes/PrivateNetwork.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace lumastra::test {

namespace {
constexpr const char* kInsideFlag = "LUMASTRA_IN_PRIVATE_NETWORK";
}

void enterPrivateNetwork(int argc, char** argv) {
    if (std::getenv(kInsideFlag)) return;
    ::setenv(kInsideFlag, "1", 1);
    // The last "bash" becomes the script's $0, so "$@" begins with the program's own path.
    std::vector<std::string> args = {"unshare", geteuid() == 0 ? "-n" : "-rn", "bash",
                                     "-c",      "ip link set lo up && exec \"$@\"", "bash"};
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::exit(1);
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp("unshare", cargs.data());
    std::cerr << "cannot run unshare: " << std::strerror(errno) << "\n";
    std::exit(1);
}

}  // namespace lumastra::test
