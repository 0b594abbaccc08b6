#pragma once

// For test programs that need ports of their own (a mail server on 587, OBS Studio's default
// port): the program runs itself again inside a private network namespace with only loopback up.

namespace lumastra::test {

// Unless this program already runs in its private namespace, runs it again there (through
// `unshare`, so as root or with user namespaces) and never returns; returns when it is there.
// Exits with 1 when unshare cannot be started.
void enterPrivateNetwork(int argc, char** argv);

}  // namespace lumastra::test
