/*
 * Feeds bytes into one OpenSSL digest context, which New sets up before an object exists, and
 * reads the digest from a duplicate. The context sits behind a pointer to State, so the header
 * needs no OpenSSL type; a moved-from object has no State and must not be fed or asked.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace base {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

struct Sha256::State {
  MdCtx ctx;
};

Result<Sha256> Sha256::New() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: init failed");
  return Sha256(std::make_unique<State>(State{std::move(ctx)}));
}

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const char> data) { EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()); }

Digest Sha256::Sum() const {
  // Finalising a copy leaves the running state usable (Sum may be asked more than once).
  MdCtx copy(EVP_MD_CTX_new());
  // Room for the largest digest OpenSSL produces; the final call reports 32 in len.
  Digest out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace base
