#include "base/ascii.h"

namespace quorlink::base {

bool ascii_equal_ignoring_case(const char* a, const char* b) {
    // Byte by byte, ASCII letters only: the locale never changes what a key
    // or an interface name matches.
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

}  // namespace quorlink::base
