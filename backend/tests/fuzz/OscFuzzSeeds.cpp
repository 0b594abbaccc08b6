// Writes the codec tests' hand-built packets as the fuzz target's seed corpus, one file each.

#include "../osc/OscPacketCases.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: osc_fuzz_seeds FOLDER\n";
        return 2;
    }
    int n = 0;
    for (const auto& c : lumastra::test::oscPacketCases()) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
        out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        if (!out) return 1;
    }
    return 0;
}
