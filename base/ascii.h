#pragma once

namespace quorlink::base {

// Equality of two texts ignoring the case of ASCII letters.
bool ascii_equal_ignoring_case(const char* a, const char* b);

}  // namespace quorlink::base
