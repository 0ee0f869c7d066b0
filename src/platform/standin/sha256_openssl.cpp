#include <openssl/evp.h>

#include <memory>
#include <new>

#include "platform/sha256.h"

namespace quorelwatch::platform {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DigestFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  // Fetching the algorithm and allocating a context cost more than hashing a few hundred bytes:
  // both are made once per thread and reused.
  thread_local const std::unique_ptr<EVP_MD, DigestFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  thread_local const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  Sha256Digest digest{};
  unsigned int length = 0;
  // With a built-in algorithm these fail only when memory runs out.
  if (!md || !context || EVP_DigestInit_ex2(context.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

}  // namespace quorelwatch::platform
