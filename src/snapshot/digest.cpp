#include "snapshot/digest.h"

#include <algorithm>
#include <string_view>

#include "platform/sha256.h"

namespace quorelwatch {

std::string digest(const std::vector<std::string>& texts) {
  // Sorting views sorts the texts without copying them; equal texts are interchangeable, so
  // stability makes no difference to the joined text.
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  std::size_t length = sorted.empty() ? 0 : sorted.size() - 1;
  for (const std::string_view text : sorted) {
    length += text.size();
  }
  joined.reserve(length);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) {
      joined.push_back('|');
    }
    joined.append(sorted[i]);
  }

  static constexpr char kHex[] = "0123456789abcdef";
  const platform::Sha256Digest hash = platform::sha256(joined);
  std::string hex(hash.size() * 2, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    hex[2 * i] = kHex[hash[i] >> 4];
    hex[2 * i + 1] = kHex[hash[i] & 0x0F];
  }
  return hex;
}

}  // namespace quorelwatch
