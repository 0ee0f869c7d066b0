#pragma once

// Decides, as the bytes of a line stream past, whether the line is a request: an optional
// "+" or "-", then one or more ASCII digits, whose value fits a signed 64-bit integer and is at
// least 1. Memory stays constant whatever the length of the line.
//
// Any byte outside that pattern makes the line not a request; invalid UTF-8 would decode to
// replacement characters, which are not digits either, so deciding on the raw bytes gives the
// same answer. The terminator is a final "\n" or "\r\n"; a carriage return anywhere else is part
// of the line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorelwatch {

class RequestParser {
 public:
  struct Progress {
    std::size_t consumed;  // bytes taken from the chunk, the line feed included
    bool lineEnded;        // a line feed was consumed: call finishLine
  };

  // Takes bytes up to and including the next line feed.
  Progress feed(std::string_view chunk);

  // True when bytes of an unfinished line have been fed.
  bool midLine() const { return started_; }

  // Ends the current line (at its line feed, or at the end of input) and starts a new one.
  // Gives the sequence number when the line was a request.
  std::optional<std::int64_t> finishLine(bool atEndOfInput = false);

  // Takes a whole chunk of input, calling `onRequest(seq)` for each request line it completes,
  // in order. A line may span any number of chunks.
  template <typename OnRequest>
  void consume(std::string_view chunk, OnRequest&& onRequest) {
    while (!chunk.empty()) {
      const Progress progress = feed(chunk);
      chunk.remove_prefix(progress.consumed);
      if (progress.lineEnded) {
        if (const auto seq = finishLine()) {
          onRequest(*seq);
        }
      }
    }
  }

  // At the end of input: a last line without a line feed is still a line.
  template <typename OnRequest>
  void finishInput(OnRequest&& onRequest) {
    if (midLine()) {
      if (const auto seq = finishLine(/*atEndOfInput=*/true)) {
        onRequest(*seq);
      }
    }
  }

 private:
  enum class State { empty, sign, digits, rejected };

  void take(char byte);

  State state_ = State::empty;
  bool negative_ = false;
  bool pendingCarriageReturn_ = false;
  bool started_ = false;
  std::int64_t value_ = 0;
};

// The sequence number of one line, given without its terminator.
std::optional<std::int64_t> parseRequest(std::string_view line);

}  // namespace quorelwatch
