/*
 * Hashes a byte string with CommonCrypto's incremental SHA-256: init, one update a piece, final.
 */
#include <CommonCrypto/CommonDigest.h>

#include <algorithm>

#include "platform/sha256.h"

namespace quorelwatch::platform {

Sha256Digest sha256(std::string_view bytes) {
  static_assert(sizeof(Sha256Digest) == CC_SHA256_DIGEST_LENGTH);
  CC_SHA256_CTX context;
  CC_SHA256_Init(&context);
  // CC_LONG is 32 bits wide: feed larger inputs in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  // Empty input makes no update and yields the digest of no bytes; 2^30 + 5 bytes take two.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    const std::size_t length = std::min(kPiece, bytes.size() - offset);
    CC_SHA256_Update(&context, bytes.data() + offset, static_cast<CC_LONG>(length));
  }
  Sha256Digest digest{};
  CC_SHA256_Final(digest.data(), &context);
  return digest;
}

}  // namespace quorelwatch::platform
