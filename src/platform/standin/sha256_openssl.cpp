#include <openssl/evp.h>

#include <new>

#include "platform/sha256.h"

namespace quorelwatch::platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest with a built-in algorithm only fails when memory runs out.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

}  // namespace quorelwatch::platform
