// Reports that ThreadSanitizer cannot judge, for the programs it instruments. The network library
// is not instrumented, so the reference counts that order its own threads' use of a socket are
// invisible to it: a connection thread of an HTTP server that sent its last bytes and let its
// socket go, and the acceptor thread that drops the last reference and closes it, look like a
// race. Only reports with the library's connection thread on a stack are left out; a socket that
// our code uses while the library closes it is still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:Poco::Net::HTTPServerConnection::run\n";
}
