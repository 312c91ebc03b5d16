// SHA-256 of test data as the manifest writes it: lowercase hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

std::string Sha256Hex(std::string_view data);

}  // namespace testsupport
