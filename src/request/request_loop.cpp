#include "request/request_loop.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/autorelease_pool.h"
#include "request/request_parser.h"

namespace quorelwatch {
namespace {

void answer(std::int64_t seq,
            std::FILE* output,
            const SnapshotFunction& snapshot,
            ReplyEncoder& encoder) {
  platform::withAutoreleasePool([&] {
    const std::optional<std::string_view> line = encoder.encodeLine(snapshot(seq));
    if (!line) {
      return;
    }
    std::fwrite(line->data(), 1, line->size(), output);
    std::fflush(output);
  });
}

}  // namespace

void runRequestLoop(int inputFd, std::FILE* output, const SnapshotFunction& snapshot) {
  // One buffer for the life of the loop: a line is decided as it streams through, never held.
  constexpr std::size_t kBufferSize = 64 * 1024;
  std::string buffer(kBufferSize, '\0');
  RequestParser parser;
  ReplyEncoder encoder;
  const auto respond = [&](std::int64_t seq) { answer(seq, output, snapshot, encoder); };
  for (;;) {
    const ssize_t got = ::read(inputFd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    parser.consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)), respond);
  }
  parser.finishInput(respond);
}

}  // namespace quorelwatch
