#pragma once

// JSON as the scenario reader takes it: the bytes of a document in chunks, the byte at hand with
// its offset, and the tokens (blanks, literals, strings, numbers) read from them, each checked as
// RFC 8259 has it. A fault of JSON is a ScenarioError "not JSON at byte N: ...", N the offset of
// the first byte that breaks the text. What the values mean is the scenario format's
// (sim/scenario_reader.cpp).

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/standin/text_pool.h"
#include "sim/scenario.h"

namespace quorelwatch::sim {

// A text as it is read, in memory from malloc that grows with realloc (which moves a large one's
// pages rather than copying them), so that a long text is never copied as it grows and can be
// handed to the scenario's pool where it is.
class TextBuffer {
 public:
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }
  void clear() { size_ = 0; }
  void push_back(char c) { append(&c, 1); }
  void append(const char* text, std::size_t length) {
    if (length == 0) {
      return;  // nothing to copy, and perhaps no memory yet to copy it to
    }
    if (length > capacity_ - size_) {
      grow(length);
    }
    std::memcpy(bytes_.get() + size_, text, length);
    size_ += length;
  }
  // The text, in memory of its own size, and the buffer empty.
  standin::MallocBytes release() {
    if (size_ < capacity_) {
      if (char* fitted = static_cast<char*>(std::realloc(bytes_.get(), size_ == 0 ? 1 : size_))) {
        bytes_.release();
        bytes_.reset(fitted);
      }
    }
    size_ = capacity_ = 0;
    return std::move(bytes_);
  }

 private:
  void grow(std::size_t length) {
    const std::size_t wanted = std::max({size_ + length, 2 * capacity_, std::size_t{64}});
    char* grown = static_cast<char*>(std::realloc(bytes_.get(), wanted));
    if (grown == nullptr) {
      throw std::bad_alloc();
    }
    bytes_.release();
    bytes_.reset(grown);
    capacity_ = wanted;
  }

  standin::MallocBytes bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // The next bytes of the document; empty at its end.
  virtual std::string_view more() = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  std::string_view more() override { return std::exchange(text_, std::string_view()); }

 private:
  std::string_view text_;
};

// A file read in chunks, at most kMaxScenarioBytes of it.
class FileSource final : public Source {
 public:
  // `capped`: at most kMaxScenarioBytes in all; otherwise the reader bounds each frame.
  FileSource(int fd, bool capped) : fd_(fd), capped_(capped), buffer_(new char[kChunk]) {}

  static std::string tooLarge() {
    return "larger than the " + std::to_string(kMaxScenarioBytes >> 20) +
           " MiB a scenario may hold";
  }

  std::string_view more() override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.get(), kChunk);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        if (errno == EISDIR) {
          throw ScenarioError("is a directory");
        }
        throw ScenarioError(std::string("cannot read: ") + std::strerror(errno));
      }
      total_ += static_cast<std::size_t>(got);
      if (capped_ && total_ > kMaxScenarioBytes) {
        throw ScenarioError(tooLarge());  // a device or a pipe that never ends, say
      }
      return std::string_view(buffer_.get(), static_cast<std::size_t>(got));
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  bool capped_;
  std::size_t total_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// The byte at hand and the offset of it, whatever chunk it is in.
class Cursor {
 public:
  explicit Cursor(Source& source) : source_(source) {}

  // The byte at hand, or -1 at the end of the document.
  int peek() {
    if (at_ == chunk_.size() && !refill()) {
      return -1;
    }
    return static_cast<unsigned char>(chunk_[at_]);
  }
  void skip() { ++at_; }
  // The bytes from the one at hand to the end of its chunk: empty only at the end of the
  // document. Readers scan a run in place and step past what they took with `advance`.
  std::string_view run() {
    if (at_ == chunk_.size() && !refill()) {
      return {};
    }
    return chunk_.substr(at_);
  }
  void advance(std::size_t count) { at_ += count; }
  std::size_t offset() const { return consumed_ + at_; }
  // The offset of the chunk at hand: it changes when, and only when, a run's bytes may go.
  std::size_t chunkOffset() const { return consumed_; }
  // Reading past `offset` throws `error`: the bound of one frame of a streamed scenario.
  void limit(std::size_t offset, std::string error) {
    limit_ = offset;
    limitError_ = std::move(error);
  }

 private:
  bool refill() {
    while (!ended_) {
      consumed_ += chunk_.size();
      chunk_ = source_.more();
      at_ = 0;
      if (consumed_ + chunk_.size() > limit_) {
        throw ScenarioError(limitError_);
      }
      if (chunk_.empty()) {
        ended_ = true;
      } else {
        return true;
      }
    }
    return false;
  }

  Source& source_;
  std::string_view chunk_;
  std::size_t at_ = 0;
  std::size_t consumed_ = 0;
  bool ended_ = false;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::string limitError_;
};

class JsonReader {
 public:
  explicit JsonReader(Source& source) : cursor_(source) {}

  // The byte at hand, or -1 at the end of the document; and past it.
  int peek() { return cursor_.peek(); }
  void skip() { cursor_.skip(); }
  std::size_t offset() const { return cursor_.offset(); }
  std::string_view run() { return cursor_.run(); }
  void advance(std::size_t count) { cursor_.advance(count); }
  std::size_t chunkOffset() const { return cursor_.chunkOffset(); }
  void limit(std::size_t offset, std::string error) { cursor_.limit(offset, std::move(error)); }

  // The first byte of the next value or token, blanks skipped; -1 at the end.
  int next() {
    const int c = cursor_.peek();
    return c > ' ' || c < 0 ? c : afterBlanks();
  }
  void expect(char wanted, const char* what);
  void literal(std::string_view word);
  // A string at the cursor, decoded: `out` keeps at most `keep` bytes of it, cut at a character.
  // False when it held more.
  // `Text`: a std::string, or a TextBuffer.
  template <typename Text>
  bool string(Text& out, std::size_t keep = std::numeric_limits<std::size_t>::max());
  // Whether the last string read was spelled as it reads, with nothing a JSON string escapes
  // (and nothing beyond ASCII): its text can be written back as it stands.
  bool lastStringPlain() const { return plain_; }
  // The longest spelling of a number that is read; a longer one is refused for its length.
  static constexpr std::size_t kLongestNumber = 1100;
  struct Number {
    bool integral = true;  // no fraction, no exponent
    bool fits = true;      // integral: within 64 bits; otherwise: finite
    bool finite = true;    // a double holds it (not too many digits to read, no overflow)
    bool tooLong = false;  // spelled in more bytes than a number is read in (kLongestNumber)
    std::int64_t integer = 0;
    std::uint64_t magnitude = 0;
    bool negative = false;
    double value = 0;
  };
  Number number();
  // Whether `c` is a byte that a JSON value may begin with.
  static bool beginsValue(int c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
           c == 'f' || c == 'n';
  }

  [[noreturn]] void notJson(const std::string& what) const {
    throw ScenarioError("not JSON at byte " + std::to_string(cursor_.offset()) + ": " + what);
  }
  // The byte at hand is not `wanted`.
  [[noreturn]] void unexpected(const char* wanted);

 private:
  template <typename Text>
  void utf8(Text& out, bool& kept, std::size_t keep, int first);
  // `next` where the byte at hand may be a blank.
  int afterBlanks();
  // The slow path of `number`, byte by byte, for what the fast one does not take whole.
  Number spelledNumber();

  Cursor cursor_;
  std::string scratch_;
  bool plain_ = true;
};

}  // namespace quorelwatch::sim
