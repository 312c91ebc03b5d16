// A temporary workspace removed with everything in it when the test ends.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }
  /// Writes `content` to `rel` (parents created); returns the full path.
  std::string Write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
  /// The content of `rel`, or "<missing>" when it cannot be read.
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace testsupport
