/*
 * Compares interface names through the shared locale-independent ASCII comparison.
 */
#include "base/link_names.h"

#include "base/ascii.h"

namespace quorlink::base {

// Two empty slots compare equal; null is not accepted.
bool link_name_equal(const char* a, const char* b) { return ascii_equal_ignoring_case(a, b); }

}  // namespace quorlink::base
