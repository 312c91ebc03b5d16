// Comparison of texts without regard to letter case, for names that users may write in any case.
#pragma once

#include <string_view>

namespace base {

/// True when `a` and `b` are equal as UTF-8 texts under simple Unicode case folding: each pair of
/// characters is equal, or equal after mapping both to lower case, or both to upper case ("K" and
/// the Kelvin sign, "S" and the long s). Bytes that are not valid UTF-8 count as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
