#include "snapshot/digest.h"

#include <algorithm>
#include <numeric>

#include "platform/sha256.h"

namespace quorelwatch {

std::string digest(const TextList& texts) {
  // Sorting the texts' positions sorts the texts without copying them; equal texts are
  // interchangeable, so stability makes no difference to the joined text.
  std::vector<std::uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  std::string joined;
  joined.reserve(texts.characters() + (texts.empty() ? 0 : texts.size() - 1));
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) {
      joined.push_back('|');
    }
    joined.append(texts[order[i]]);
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

std::string digest(const std::vector<std::string>& texts) {
  TextList list;
  std::size_t characters = 0;
  for (const std::string& text : texts) {
    characters += text.size();
  }
  list.reserve(texts.size(), characters);
  for (const std::string& text : texts) {
    list.push_back(text);
  }
  return digest(list);
}

}  // namespace quorelwatch
