#include <iostream>

// The service host arrives with its own change; until then the program only says so.
int main() {
    std::cerr << "lumastra: the service host is not built yet\n";
    return 70;
}
