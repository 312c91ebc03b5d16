// Lexical path handling with "/" separators: the same rule serves installation, removal and launch.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

/// Lexical clean-up: duplicate separators dropped, "." removed, ".." resolved against the element
/// before it (a rooted path never climbs above "/"). An empty path cleans to ".".
std::string CleanPath(std::string_view path);

/// Joins the non-empty elements with "/" and cleans the result; all elements empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

/// The last element ("" for an empty path; trailing slashes ignored).
std::string BaseName(std::string_view path);

/// Everything but the last element, cleaned ("." when there is no directory part).
std::string DirName(std::string_view path);

/// `path` made absolute against the current working directory, cleaned. A relative path stays
/// relative (cleaned) only when the working directory cannot be read.
std::string AbsolutePath(std::string_view path);

/// True when `path` lies strictly below `root` (never `root` itself), compared element by element
/// on both made absolute and cleaned: with root "..", "../../x" is not below it.
bool IsStrictlyBelow(std::string_view root, std::string_view path);

}  // namespace base
