#pragma once

#include <cstring>

// Which link the stand-in status tools are asked about, as the daemon asks
// the router's tool: "-v ppp" is link 1, "-v ppp 2" link 2; 0 for anything
// else.
inline int asked_link(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "-v") != 0 || std::strcmp(argv[2], "ppp") != 0) return 0;
    if (argc == 3) return 1;
    if (argc == 4 && std::strcmp(argv[3], "2") == 0) return 2;
    return 0;
}
