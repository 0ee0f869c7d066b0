#include "sim/json_reader.h"

#include "reply/snapshot_reply.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quorelwatch::sim {
namespace {

// Digits of a number beyond what any member takes are read, not kept.
constexpr std::size_t kLongestNumberKept = JsonReader::kLongestNumber;
// The most digits that a uint64_t always holds.
constexpr std::size_t kDigitsThatFit = 19;

}  // namespace

void JsonReader::unexpected(const char* wanted) {
  const int c = cursor_.peek();
  if (c < 0) {
    notJson(std::string("the text ends where ") + wanted + " should be");
  }
  const char byte = static_cast<char>(c);
  notJson(std::string("expected ") + wanted + ", not '" + printable(std::string_view(&byte, 1)) +
          "'");
}

int JsonReader::afterBlanks() {
  for (;;) {
    const std::string_view run = cursor_.run();
    if (run.empty()) {
      return -1;
    }
    std::size_t i = 0;
    // Spaces eight at a time (an indentation, a padding), then whatever blanks are left.
    for (std::uint64_t word; i + 8 <= run.size(); i += 8) {
      std::memcpy(&word, run.data() + i, 8);
      if (word != 0x2020202020202020u) {
        break;
      }
    }
    while (i < run.size() &&
           (run[i] == ' ' || run[i] == '\n' || run[i] == '\r' || run[i] == '\t')) {
      ++i;
    }
    cursor_.advance(i);
    if (i < run.size()) {
      return static_cast<unsigned char>(run[i]);
    }
  }
}

void JsonReader::expect(char wanted, const char* what) {
  if (next() != static_cast<unsigned char>(wanted)) {
    unexpected(what);
  }
  cursor_.skip();
}

void JsonReader::literal(std::string_view word) {
  for (const char c : word) {
    if (cursor_.peek() != static_cast<unsigned char>(c)) {
      unexpected("a JSON value");
    }
    cursor_.skip();
  }
}

template <typename Text>
bool JsonReader::string(Text& out, std::size_t keep) {
  out.clear();
  bool kept = true;
  // Once something is left out, so is all that follows: what is kept is the text's beginning.
  const auto put = [&](char c) {
    if (kept && out.size() < keep) {
      out.push_back(c);
    } else {
      kept = false;
    }
  };
  cursor_.skip();  // the opening quote
  plain_ = true;
  for (;;) {
    // What stands as it is, taken as a run: only what breaks one goes byte by byte.
    const std::string_view run = cursor_.run();
    if (const std::size_t plain = plainLength(run); plain > 0) {
      const std::size_t room = kept && out.size() < keep ? keep - out.size() : 0;
      out.append(run.data(), std::min(plain, room));
      kept = kept && plain <= room;
      cursor_.advance(plain);
      if (plain == run.size()) {
        continue;
      }
    }
    const int c = cursor_.peek();
    if (c < 0) {
      notJson("the text ends inside a string");
    }
    if (c == '"') {
      cursor_.skip();
      return kept;
    }
    plain_ = false;
    if (c < 0x20) {
      notJson("a control character in a string, which must be escaped");
    }
    if (c >= 0x80) {
      utf8(out, kept, keep, c);
      continue;
    }
    cursor_.skip();
    if (c != '\\') {
      put(static_cast<char>(c));
      continue;
    }
    // The offset of a fault is that of the first byte that breaks the text: the escape's letter,
    // or the first that is no hexadecimal digit.
    const int escaped = cursor_.peek();
    if (escaped < 0) {
      notJson("the text ends inside a string");
    }
    if (std::strchr("\"\\/bfnrtu", escaped) == nullptr) {
      notJson("an unknown escape in a string");
    }
    cursor_.skip();
    switch (escaped) {
      case '"':
        put('"');
        break;
      case '\\':
        put('\\');
        break;
      case '/':
        put('/');
        break;
      case 'b':
        put('\b');
        break;
      case 'f':
        put('\f');
        break;
      case 'n':
        put('\n');
        break;
      case 'r':
        put('\r');
        break;
      case 't':
        put('\t');
        break;
      case 'u': {
        const auto hex = [&]() -> std::uint32_t {
          std::uint32_t value = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = cursor_.peek();
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0) {
              notJson("a \\u escape needs four hexadecimal digits");
            }
            cursor_.skip();
            value = value * 16 + static_cast<std::uint32_t>(digit);
          }
          return value;
        };
        std::uint32_t code = hex();
        if (code >= 0xDC00 && code <= 0xDFFF) {
          notJson("a \\u escape of a low surrogate without its high one");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (cursor_.peek() != '\\') {
            notJson("a \\u escape of a high surrogate without its low one");
          }
          cursor_.skip();
          if (cursor_.peek() != 'u') {
            notJson("a \\u escape of a high surrogate without its low one");
          }
          cursor_.skip();
          const std::uint32_t low = hex();
          if (low < 0xDC00 || low > 0xDFFF) {
            notJson("a \\u escape of a high surrogate without its low one");
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        // A character is kept whole or not at all: a text cut short ends at a boundary.
        char bytes[4];
        std::size_t length = 0;
        if (code < 0x80) {
          bytes[length++] = static_cast<char>(code);
        } else if (code < 0x800) {
          bytes[length++] = static_cast<char>(0xC0 | (code >> 6));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          bytes[length++] = static_cast<char>(0xE0 | (code >> 12));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
          bytes[length++] = static_cast<char>(0xF0 | (code >> 18));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        if (kept && out.size() + length <= keep) {
          out.append(bytes, length);
        } else {
          kept = false;
        }
        break;
      }
      default:
        break;  // refused above
    }
  }
}

// One UTF-8 sequence of a string, checked as RFC 3629 has it: no overlong form, no surrogate,
// nothing past U+10FFFF.
template <typename Text>
void JsonReader::utf8(Text& out, bool& kept, std::size_t keep, int first) {
  int length = 0;
  int low = 0x80;
  int high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    low = first == 0xE0 ? 0xA0 : 0x80;
    high = first == 0xED ? 0x9F : 0xBF;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF;
  } else {
    notJson("a byte that is not UTF-8 in a string");
  }
  char bytes[4] = {static_cast<char>(first)};
  cursor_.skip();
  for (int i = 1; i < length; ++i) {
    const int c = cursor_.peek();
    if (c < low || c > high) {
      throw ScenarioError("not JSON at byte " + std::to_string(cursor_.offset()) +
                          ": a byte that is not UTF-8 in a string");
    }
    bytes[i] = static_cast<char>(c);
    cursor_.skip();
    low = 0x80;
    high = 0xBF;
  }
  if (kept && out.size() + static_cast<std::size_t>(length) <= keep) {
    out.append(bytes, static_cast<std::size_t>(length));
  } else {
    kept = false;
  }
}

template bool JsonReader::string(std::string&, std::size_t);
template bool JsonReader::string(TextBuffer&, std::size_t);

JsonReader::Number JsonReader::number() {
  // A whole number that ends in the chunk at hand, of no more digits than always fit, is read in
  // place; anything else is spelled out byte by byte, which also finds every fault.
  const std::string_view run = cursor_.run();
  std::size_t i = run.empty() || run[0] != '-' ? 0 : 1;
  const std::size_t first = i;
  std::uint64_t magnitude = 0;
  while (i < run.size() && i - first < kDigitsThatFit && run[i] >= '0' && run[i] <= '9') {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(run[i] - '0');
    ++i;
  }
  if (i > first && i < run.size() && (run[first] != '0' || i == first + 1)) {
    const char after = run[i];
    if (!(after >= '0' && after <= '9') && after != '.' && after != 'e' && after != 'E') {
      cursor_.advance(i);
      Number n;
      n.negative = first == 1;
      n.magnitude = magnitude;
      n.value = n.negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
      return n;
    }
    if (after == '.' || after == 'e' || after == 'E') {
      // A fraction or an exponent, spelled as JSON has them, short and ending in the chunk: read
      // by strtod as the byte-by-byte path reads it, without the copy a byte at a time.
      const auto digitsFrom = [&](std::size_t at) {
        while (at < run.size() && run[at] >= '0' && run[at] <= '9') {
          ++at;
        }
        return at;
      };
      std::size_t end = i;
      bool spelled = true;
      if (run[end] == '.') {
        const std::size_t digits = end + 1;
        end = digitsFrom(digits);
        spelled = end > digits;
      }
      if (spelled && end < run.size() && (run[end] == 'e' || run[end] == 'E')) {
        std::size_t digits = end + 1;
        if (digits < run.size() && (run[digits] == '+' || run[digits] == '-')) {
          ++digits;
        }
        end = digitsFrom(digits);
        spelled = end > digits;
      }
      char spelling[64];
      if (spelled && end < run.size() && end < sizeof spelling) {
        std::memcpy(spelling, run.data(), end);
        spelling[end] = '\0';
        const double value = std::strtod(spelling, nullptr);
        cursor_.advance(end);
        Number n;
        n.integral = false;
        n.negative = first == 1;
        n.value = value;
        n.finite = std::isfinite(value);
        n.fits = n.finite;
        return n;
      }
    }
  }
  return spelledNumber();
}

JsonReader::Number JsonReader::spelledNumber() {
  Number n;
  scratch_.clear();
  bool longer = false;
  const auto take = [&] {
    if (scratch_.size() < kLongestNumberKept) {
      scratch_.push_back(static_cast<char>(cursor_.peek()));
    } else {
      longer = true;
    }
    cursor_.skip();
  };
  const auto digits = [&]() {
    std::size_t count = 0;
    for (int c = cursor_.peek(); c >= '0' && c <= '9'; c = cursor_.peek()) {
      take();
      ++count;
    }
    return count;
  };
  if (cursor_.peek() == '-') {
    n.negative = true;
    take();
  }
  if (cursor_.peek() == '0') {
    take();
    if (const int c = cursor_.peek(); c >= '0' && c <= '9') {
      notJson("a number with a leading zero");
    }
  } else if (digits() == 0) {
    notJson("a number needs digits");
  }
  if (cursor_.peek() == '.') {
    n.integral = false;
    take();
    if (digits() == 0) {
      notJson("a number needs digits after its decimal point");
    }
  }
  if (const int c = cursor_.peek(); c == 'e' || c == 'E') {
    n.integral = false;
    take();
    if (const int sign = cursor_.peek(); sign == '+' || sign == '-') {
      take();
    }
    if (digits() == 0) {
      notJson("a number needs digits in its exponent");
    }
  }
  if (longer) {
    n.fits = false;  // more digits than any value of the format has
    n.finite = false;
    n.tooLong = true;
    return n;
  }
  if (n.integral) {
    for (std::size_t i = n.negative ? 1 : 0; i < scratch_.size(); ++i) {
      const auto digit = static_cast<std::uint64_t>(scratch_[i] - '0');
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        n.fits = false;  // no whole number of the format; its value still, for a double's use
        break;
      }
      n.magnitude = n.magnitude * 10 + digit;
    }
    if (n.fits) {
      n.value = n.negative ? -static_cast<double>(n.magnitude) : static_cast<double>(n.magnitude);
      return n;
    }
  }
  // strtod reads JSON's numbers as JSON does, whatever the locale: the program never sets one.
  n.value = std::strtod(scratch_.c_str(), nullptr);
  n.finite = std::isfinite(n.value);
  if (!n.integral) {
    n.fits = n.finite;
  }
  return n;
}

}  // namespace quorelwatch::sim
