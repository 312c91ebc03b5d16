// Query strings in the standard form encoding ("application/x-www-form-urlencoded"): parsing a
// URL's query into values and writing it back sorted by key, a space as "+".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::url {

/// Query values: each key with its values in the order they appeared. Keys sort by bytes.
using Values = std::map<std::string, std::vector<std::string>>;

/// Percent-encodes everything but letters, digits and "-_.~"; a space becomes "+".
std::string QueryEscape(std::string_view text);
/// Reverses QueryEscape: "%XX" and "+"; a "%" without two hexadecimal digits is an error.
Result<std::string> QueryUnescape(std::string_view text);

/// Splits a raw query ("a=1&b=x+y") into values. Pieces that do not decode, or that contain ";",
/// are skipped, as are empty pieces; a piece without "=" has an empty value.
Values ParseQuery(std::string_view rawQuery);

/// "k=v&k2=v2": keys in ascending byte order, the values of one key in their order, each escaped
/// with QueryEscape.
std::string EncodeQuery(const Values& values);

}  // namespace base::url
