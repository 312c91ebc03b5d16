// SHA-256 through OpenSSL's EVP interface, which uses the processor's SHA instructions where there
// are any. Digests are raw bytes (32); hexadecimal belongs to whoever shows them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace base {

/// A raw SHA-256 digest (32 bytes) or an expected checksum (any length; a wrong length never matches).
using Digest = std::vector<std::uint8_t>;

/// A running SHA-256 hash.
class Sha256 {
 public:
  /// Fails only when OpenSSL cannot set up the hash ("sha256: init failed").
  static Result<Sha256> New();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void Update(std::span<const char> data);
  /// The digest of everything fed so far; the hash can go on afterwards. Empty if OpenSSL fails.
  Digest Sum() const;

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace base
