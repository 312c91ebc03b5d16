// Binary patches against a small reference: a frame the header check accepts declares no more than
// the bounds, and decoding it either fails or fills exactly the declared content size, handing the
// pieces over in order; a frame the check refuses is never decoded.
#include "utils/file/patch.h"

#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// Seeds in fuzz/corpus/patch were made with `zstd --patch-from` against this same reference.
std::string Reference() {
  std::string r(4096, '\0');
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>((i * 31 + 7) % 251);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string reference = Reference();
  constexpr utils::file::PatchBounds kBounds{1 << 16, 1 << 16};
  const std::span<const char> patch(reinterpret_cast<const char*>(data), size);

  auto frame = utils::file::ReadPatchFrame(patch, static_cast<std::int64_t>(reference.size()), kBounds);
  if (!frame) return 0;
  FUZZ_CHECK(frame->contentSize >= 0 && frame->contentSize <= kBounds.maxContent);
  FUZZ_CHECK(frame->windowSize <= kBounds.maxWindow);

  std::vector<char> out(static_cast<size_t>(frame->contentSize));
  size_t produced = 0;
  bool inOrder = true;
  auto st = utils::file::DecodePatch(patch, reference, out, kBounds, [&](std::span<const char> piece) {
    inOrder = inOrder && piece.data() == out.data() + produced;
    produced += piece.size();
  });
  FUZZ_CHECK(inOrder);
  FUZZ_CHECK(produced <= out.size());
  if (st) FUZZ_CHECK(produced == out.size());
  return 0;
}
