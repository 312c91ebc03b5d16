// Binary patches: a zstd frame that rebuilds a new release of a file from the installed one, as
// `zstd --patch-from=OLD NEW` writes it (one frame, its content size in the header). The installed
// file is the decoder's reference prefix, mapped rather than read; the output is decoded straight
// into the mapped staging file. Neither is copied into the process's own memory, so a patch of a
// file of hundreds of megabytes needs no more than the decoder's fixed state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/atomic_file.h"
#include "base/error.h"

namespace utils::file {

/// What a patch may ask for. Both bounds hold before the decoder allocates anything.
struct PatchBounds {
  std::int64_t maxWindow = 0;   // the largest window, and the largest reference
  std::int64_t maxContent = 0;  // the largest file the patch may rebuild
};

/// What a patch's frame header declares.
struct PatchFrame {
  std::int64_t contentSize = 0;
  std::int64_t windowSize = 0;
};

/// Reads the frame header at the start of `patch` and refuses, with the reason, a patch that is not
/// one zstd frame with its content size, whose window or content size passes `bounds`, or whose
/// reference of `referenceSize` bytes is larger than the largest window.
base::Result<PatchFrame> ReadPatchFrame(std::span<const char> patch, std::int64_t referenceSize, PatchBounds bounds);

/// Decodes `patch` against `reference` into `out`, whose size must be the frame's content size, and
/// hands each decoded piece, in order, to `produced`. Fails when the frame does not decode, does
/// not fill `out` exactly, or is followed by anything. REQUIRES: ReadPatchFrame accepted `patch`.
base::Status DecodePatch(std::span<const char> patch, std::span<const char> reference, std::span<char> out,
                         PatchBounds bounds, const std::function<void(std::span<const char>)>& produced);

/// ReadPatchFrame, then DecodePatch into `out`, a fresh AtomicFile grown to the content size and
/// mapped (its hash covers the rebuilt content). `out` is left with whatever was decoded on failure.
base::Status ApplyPatch(std::span<const char> patch, std::span<const char> reference, base::AtomicFile& out,
                        PatchBounds bounds);

/// A read-only view of a whole file, mapped; empty for an empty file.
class MappedFile {
 public:
  static base::Result<MappedFile> Open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::span<const char> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace utils::file
