#include "request/request_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/autorelease_pool.h"
#include "request/request_parser.h"

namespace quorelwatch {
namespace {

// Blocks until `fd` is ready for `events`, or reports something else about it (hang-up, error),
// which the next read or write then meets.
void waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// Writes all of `bytes`: a non-blocking descriptor that is full is waited on, never given up.
// Any other failure drops what is left, as a closed pipe does.
void writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(fd, POLLOUT);
    } else if (errno != EINTR) {
      return;
    }
  }
}

void answer(std::int64_t seq, int outputFd, const SnapshotFunction& snapshot, ReplyEncoder& encoder) {
  platform::withAutoreleasePool([&] {
    const std::optional<std::string_view> line = encoder.encodeLine(snapshot(seq));
    if (line) {
      writeWhole(outputFd, *line);
    }
  });
}

}  // namespace

void runRequestLoop(int inputFd, int outputFd, const SnapshotFunction& snapshot) {
  // One buffer for the life of the loop: a line is decided as it streams through, never held.
  constexpr std::size_t kBufferSize = 64 * 1024;
  std::string buffer(kBufferSize, '\0');
  RequestParser parser;
  ReplyEncoder encoder;
  const auto respond = [&](std::int64_t seq) { answer(seq, outputFd, snapshot, encoder); };
  for (;;) {
    const ssize_t got = ::read(inputFd, buffer.data(), buffer.size());
    if (got > 0) {
      parser.consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)), respond);
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(inputFd, POLLIN);  // nothing has arrived yet
    } else if (got == 0 || errno != EINTR) {
      break;  // the end of input, or a read error such as EBADF, EISDIR or EIO
    }
  }
  parser.finishInput(respond);
}

}  // namespace quorelwatch
