#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorelwatch {

// A list of texts held in one buffer: a few bytes a text beyond its characters, for the lists a
// snapshot fingerprints (a device list can be long).
class TextList {
 public:
  void reserve(std::size_t texts, std::size_t characters) {
    ends_.reserve(texts);
    characters_.reserve(characters);
  }
  void push_back(std::string_view text) {
    characters_.append(text);
    ends_.push_back(static_cast<std::uint32_t>(characters_.size()));
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(characters_).substr(begin, ends_[i] - begin);
  }
  std::size_t characters() const { return characters_.size(); }

 private:
  std::string characters_;
  std::vector<std::uint32_t> ends_;  // where each text ends in characters_
};

// An order-independent fingerprint of a list of texts: SHA-256 of the texts sorted by byte
// order and joined with "|", as 64 lower-case hexadecimal digits. Duplicates count, and nothing
// is escaped. Never fails; the list is left as it is.
std::string digest(const TextList& texts);
std::string digest(const std::vector<std::string>& texts);

}  // namespace quorelwatch
