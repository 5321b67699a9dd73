#include "base/link_names.h"

#include "settings/settings_file.h"

namespace quorlink::links {

bool link_name_equal(const char* a, const char* b) { return settings::ascii_equal_ignoring_case(a, b); }

}  // namespace quorlink::links
