#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/compiler_bugs.h"

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  TOVRA_GCC_BUG_105329_BEGIN
  if (out.empty()) out = ".";
  TOVRA_GCC_BUG_105329_END
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return CleanPath(path);
    buf.resize(buf.size() * 2);
  }
  return JoinPath({buf.data(), path});
}

bool IsStrictlyBelow(std::string_view root, std::string_view path) {
  // A text prefix of a relative root says nothing ("../../x" starts with ".."); absolute and
  // cleaned, no ".." is left and a prefix ending at a separator is a prefix of whole elements.
  std::string r = AbsolutePath(root);
  std::string p = AbsolutePath(path);
  if (p == r) return false;
  if (r == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace base
