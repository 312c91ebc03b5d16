// Hexadecimal text to bytes, the form in which checksums travel in the manifest.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

/// The value of one hexadecimal digit (either letter case), or -1 for any other character.
int HexDigitValue(char c);

/// Decodes pairs of hexadecimal digits (either letter case). A character that is not a digit is
/// reported as "invalid byte: U+0067 'g'" (before any length problem); an odd number of digits as
/// "odd length hex string". The empty text decodes to no bytes.
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text);

}  // namespace base
