// The digest behind the fingerprints: SHA-256 as the standard gives it, on every platform.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#ifndef __APPLE__
#include <openssl/evp.h>
#endif

#include "platform/sha256.h"

namespace quorelwatch::platform {
namespace {

std::string hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

// FIPS 180-4's examples and the lengths about a block's end, where the padding takes one block
// or two.
TEST(Sha256, GivesTheStandardsDigests) {
  const std::pair<std::string, const char*> kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : kCases) {
    EXPECT_EQ(hex(sha256(message)), digest) << message.size() << " bytes";
  }
}

// Generated inputs of every length up to a few blocks and some longer, against libcrypto's.
TEST(Sha256, AgreesWithLibcryptoOverGeneratedInputs) {
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS the digest is CommonCrypto's, and libcrypto is not linked";
#else
  std::mt19937 random(20261225);
  for (std::size_t length = 0; length < 600; length += length < 200 ? 1 : 1 + random() % 97) {
    std::string message(length, '\0');
    for (char& c : message) {
      c = static_cast<char>(random());
    }
    Sha256Digest theirs{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), theirs.data(), &size, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(hex(sha256(message)), hex(theirs)) << length << " bytes";
  }
#endif
}

}  // namespace
}  // namespace quorelwatch::platform
