#include "reply/snapshot_reply.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace quorelwatch {

std::string_view text(Health health) {
  switch (health) {
    case Health::ok:
      return "ok";
    case Health::unsupported:
      return "unsupported";
    case Health::unknown:
      break;
  }
  return "unknown";
}

std::string_view text(Activity activity) {
  switch (activity) {
    case Activity::active:
      return "active";
    case Activity::inactive:
      return "inactive";
    case Activity::unknown:
      break;
  }
  return "unknown";
}

namespace {

// Length of the valid UTF-8 sequence that starts `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

// Eight bytes at a time while they last, then byte by byte.
std::size_t plainLength(std::string_view run) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= run.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, run.data() + i, 8);
    const auto zeroIn = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // A high bit, a byte below 0x20 (a borrow out of it), a quote or a backslash.
    const std::uint64_t special = (word | ((word - kOnes * 0x20) & ~word) |
                                   zeroIn(word ^ (kOnes * '"')) | zeroIn(word ^ (kOnes * '\\'))) &
                                  kHigh;
    if (special != 0) {
      // The lowest byte marked is the first special one: a borrow marks only bytes above it.
      // In memory order that is the lowest on a little-endian machine; else look byte by byte.
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(special)) / 8;
      }
      break;
    }
  }
  for (; i < run.size(); ++i) {
    const auto c = static_cast<unsigned char>(run[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
      break;
    }
  }
  return i;
}

bool appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    // ASCII that needs no escape is taken a run at a time.
    const std::size_t plain = plainLength(text);
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) {
      break;
    }
    const char c = text[0];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    } else {  // beyond ASCII: the only other byte that ends a plain run
      const std::size_t length = utf8SequenceLength(text);
      if (length == 0) {
        return false;
      }
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
  return true;
}

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

std::optional<std::string_view> ReplyEncoder::encodeLine(const SnapshotReply& reply) {
  line_.clear();
  line_.append("{\"v\":");
  appendInteger(line_, reply.v);
  line_.append(",\"seq\":");
  appendInteger(line_, reply.seq);
  line_.append(",\"health\":");
  appendString(line_, text(reply.health));
  line_.append(",\"input\":");
  appendString(line_, text(reply.input));
  line_.append(",\"output\":");
  appendString(line_, text(reply.output));
  line_.append(",\"topology\":");
  if (!appendString(line_, reply.topology)) {
    return std::nullopt;
  }
  line_.append(",\"processEpoch\":");
  if (!appendString(line_, reply.processEpoch)) {
    return std::nullopt;
  }
  line_.append("}\n");
  return line_;
}

std::optional<std::string> encodeReply(const SnapshotReply& reply) {
  ReplyEncoder encoder;
  const auto line = encoder.encodeLine(reply);
  if (!line) {
    return std::nullopt;
  }
  return std::string(line->substr(0, line->size() - 1));
}

}  // namespace quorelwatch
