// The line reader and grammar against a plain model: split the bytes into lines as the
// terminator rules say, then match the whole-line pattern, then the range. The bytes are fed
// to the streaming parser in pieces whose sizes the input also chooses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request/request_parser.h"

namespace {

// [+-]?[0-9]+ over the whole line, then a signed 64-bit value of at least 1.
std::optional<std::int64_t> model(std::string_view line) {
  std::size_t at = 0;
  bool negative = false;
  if (!line.empty() && (line[0] == '+' || line[0] == '-')) {
    negative = line[0] == '-';
    at = 1;
  }
  if (at == line.size()) {
    return std::nullopt;
  }
  for (std::size_t i = at; i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return std::nullopt;
    }
  }
  // Every negative value, and every overflowing one, is below 1 or not a number at all.
  if (negative) {
    return std::nullopt;
  }
  std::string_view digits = line.substr(at);
  while (digits.size() > 1 && digits[0] == '0') {
    digits.remove_prefix(1);
  }
  const std::string_view kMax = "9223372036854775807";
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char digit : digits) {
    value = value * 10 + (digit - '0');
  }
  if (value < 1) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::int64_t> modelRequests(std::string_view input) {
  std::vector<std::int64_t> requests;
  while (!input.empty()) {
    const std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);  // the "\r\n" terminator
    }
    if (auto seq = model(line)) {
      requests.push_back(*seq);
    }
    if (lf == std::string_view::npos) {
      break;
    }
    input.remove_prefix(lf + 1);
  }
  return requests;
}

std::vector<std::int64_t> parsedRequests(std::string_view input, std::size_t piece) {
  quorelwatch::RequestParser parser;
  std::vector<std::int64_t> requests;
  const auto collect = [&](std::int64_t seq) { requests.push_back(seq); };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    parser.consume(input.substr(at, piece), collect);
  }
  parser.finishInput(collect);
  return requests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (parsedRequests(input, piece) != modelRequests(input)) {
    std::abort();
  }
  if (input.find('\n') == std::string_view::npos &&
      quorelwatch::parseRequest(input) != model(input)) {
    std::abort();
  }
  return 0;
}
