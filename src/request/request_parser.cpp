#include "request/request_parser.h"

#include <cstring>

namespace quorelwatch {

void RequestParser::take(char byte) {
  if (pendingCarriageReturn_) {
    // The carriage return was not followed by the line feed, so it belongs to the line.
    pendingCarriageReturn_ = false;
    state_ = State::rejected;
  }
  if (byte == '\r') {
    pendingCarriageReturn_ = true;
    return;
  }
  if (state_ == State::rejected) {
    return;
  }
  if (byte == '+' || byte == '-') {
    if (state_ == State::empty) {
      state_ = State::sign;
      negative_ = byte == '-';
    } else {
      state_ = State::rejected;
    }
    return;
  }
  if (byte < '0' || byte > '9') {
    state_ = State::rejected;
    return;
  }
  const int digit = byte - '0';
  std::int64_t next = 0;
  const bool overflow = __builtin_mul_overflow(value_, std::int64_t{10}, &next) ||
                        (negative_ ? __builtin_sub_overflow(next, digit, &next)
                                   : __builtin_add_overflow(next, digit, &next));
  if (overflow) {
    state_ = State::rejected;
    return;
  }
  value_ = next;
  state_ = State::digits;
}

RequestParser::Progress RequestParser::feed(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    const char byte = chunk[i];
    if (byte == '\n') {
      return {i + 1, true};
    }
    started_ = true;
    if (state_ == State::rejected) {
      // Nothing can rescue the line: skip to its end without looking at each byte.
      const void* lf = std::memchr(chunk.data() + i, '\n', chunk.size() - i);
      const std::size_t end =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data()) : chunk.size();
      i = end;
      continue;
    }
    take(byte);
    ++i;
  }
  return {i, false};
}

std::optional<std::int64_t> RequestParser::finishLine(bool atEndOfInput) {
  // At the end of input a trailing carriage return is part of the line, not a terminator.
  const bool accepted = state_ == State::digits && value_ >= 1 &&
                        !(atEndOfInput && pendingCarriageReturn_);
  const std::int64_t value = value_;
  *this = RequestParser{};
  if (!accepted) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> parseRequest(std::string_view line) {
  // A line feed inside the text means more than one line, which is not one request.
  if (line.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  RequestParser parser;
  parser.feed(line);
  return parser.finishLine(/*atEndOfInput=*/true);
}

}  // namespace quorelwatch
