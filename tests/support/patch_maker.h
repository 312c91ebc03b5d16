// Binary patches for tests, made with libzstd as `zstd --patch-from=OLD NEW` makes them: one frame
// with its content size, the old file as reference prefix, long-distance matching.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

/// A patch that rebuilds `to` from `from`.
std::string MakePatch(const std::string& from, const std::string& to);

/// The first bytes of a frame that declares a window of 2^`windowLog` bytes and `contentSize`
/// bytes of content, followed by a raw block of `contentSize` zero bytes when it is small.
std::string FrameWithWindow(int windowLog, std::uint32_t contentSize);

}  // namespace testsupport
