#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <new>

#include "platform/sha256.h"

namespace quorelwatch::platform {
namespace {

struct DigestFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// SHA-256 from the default provider, fetched once for the program. libcrypto is started without
// its configuration file: the programs read no file and no environment variable (OPENSSL_CONF)
// but their own, and loading it made the first fetch cost milliseconds.
EVP_MD* fetchSha256() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return nullptr;
  }
  return EVP_MD_fetch(nullptr, "SHA256", nullptr);
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  // Fetching the algorithm and allocating a context cost more than hashing a few hundred bytes:
  // the algorithm is fetched once, and one context serves every call, in turn. The context is
  // the program's for its life: a thread-local one would register a destructor per thread,
  // which glibc cannot do out of memory without aborting.
  static const std::unique_ptr<EVP_MD, DigestFree> md(fetchSha256());
  static std::mutex contextLock;
  static EVP_MD_CTX* context = nullptr;
  std::lock_guard hold(contextLock);
  if (context == nullptr) {
    context = EVP_MD_CTX_new();  // tried again at the next call when memory ran out
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  // With a built-in algorithm these fail only when memory runs out.
  if (!md || context == nullptr || EVP_DigestInit_ex2(context, md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

}  // namespace quorelwatch::platform
