/* poller INTERVAL COUNT TOOL [ARGUMENT ...]: the least a parent of the tool can do. Starts TOOL
 * on two pipes, writes a request every INTERVAL seconds, COUNT times, and reads each reply line;
 * then closes the tool's input and waits for it. The floor for quorelwatch-events' own cost. */
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) {
    return 2;
  }
  const double interval = strtod(argv[1], NULL);
  const long count = strtol(argv[2], NULL, 10);
  int input[2];
  int output[2];
  if (pipe(input) != 0 || pipe(output) != 0) {
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  pid_t pid;
  if (posix_spawn(&pid, argv[3], &actions, NULL, argv + 3, environ) != 0) {
    return 1;
  }
  close(input[0]);
  close(output[1]);
  char line[64];
  char buffer[4096];
  for (long seq = 1; seq <= count; ++seq) {
    const int length = snprintf(line, sizeof line, "%ld\n", seq);
    if (write(input[1], line, (size_t)length) != length) {
      return 1;
    }
    for (;;) {
      struct pollfd entry = {output[0], POLLIN, 0};
      if (poll(&entry, 1, 5000) <= 0) {
        return 1;
      }
      const ssize_t got = read(output[0], buffer, sizeof buffer);
      if (got <= 0) {
        return 1;
      }
      if (memchr(buffer, '\n', (size_t)got) != NULL) {
        break;
      }
    }
    if (seq < count) {
      struct timespec pause = {(time_t)interval, (long)((interval - (double)(time_t)interval) * 1e9)};
      nanosleep(&pause, NULL);
    }
  }
  close(input[1]);
  int status;
  waitpid(pid, &status, 0);
  return 0;
}
