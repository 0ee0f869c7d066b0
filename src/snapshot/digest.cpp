#include "snapshot/digest.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "platform/sha256.h"

namespace quorelwatch {

namespace {

// The positions of `texts` in byte order of the texts: a most-significant-byte radix sort, in
// time linear in the characters (comparison sorts take n log n comparisons, each of them a
// walk along two texts, which for a list of millions costs more than building it). Small groups
// go to std::sort; the work waits on a stack of its own, however long the texts' shared
// beginnings are.
std::vector<std::uint32_t> byteOrder(const TextList& texts) {
  std::vector<std::uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0u);
  std::vector<std::uint32_t> scratch(texts.size());
  struct Group {
    std::size_t begin, end, depth;  // order[begin, end) share their first `depth` bytes
  };
  std::vector<Group> groups{{0, order.size(), 0}};
  constexpr std::size_t kSmall = 48;
  while (!groups.empty()) {
    const Group group = groups.back();
    groups.pop_back();
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(group.begin);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(group.end);
    if (group.end - group.begin <= kSmall) {
      std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) {
        return texts[a].substr(group.depth) < texts[b].substr(group.depth);
      });
      continue;
    }
    // Bucket 0: the texts that end here, which come first; bucket 1 + c: those whose next byte
    // is c.
    const auto bucket = [&](std::uint32_t i) -> std::size_t {
      const std::string_view text = texts[i];
      return group.depth < text.size()
                 ? 1 + static_cast<unsigned char>(text[group.depth])
                 : 0;
    };
    std::array<std::size_t, 258> starts{};
    for (auto it = first; it != last; ++it) {
      ++starts[bucket(*it) + 1];
    }
    for (std::size_t b = 1; b < starts.size(); ++b) {
      starts[b] += starts[b - 1];
    }
    std::array<std::size_t, 258> next = starts;
    for (auto it = first; it != last; ++it) {
      scratch[group.begin + next[bucket(*it)]++] = *it;
    }
    std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(group.begin),
              scratch.begin() + static_cast<std::ptrdiff_t>(group.end), first);
    for (std::size_t b = 1; b < 257; ++b) {
      if (starts[b + 1] - starts[b] > 1) {
        groups.push_back({group.begin + starts[b], group.begin + starts[b + 1], group.depth + 1});
      }
    }
  }
  return order;
}

}  // namespace

std::string digest(const TextList& texts) {
  // Sorting the texts' positions sorts the texts without copying them; equal texts are
  // interchangeable, so stability makes no difference to the joined text.
  const std::vector<std::uint32_t> order = byteOrder(texts);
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
