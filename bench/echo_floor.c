/* echo_floor LENGTH: for each line read, writes a fixed reply of LENGTH bytes and a line feed,
 * flushed. The least any line-in, line-out helper can cost through a pipe. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const long length = argc > 1 ? strtol(argv[1], NULL, 10) : 100;
  if (length < 1 || length > 4096) {
    return 2;
  }
  char reply[4098];
  memset(reply, 'x', (size_t)length);
  reply[length] = '\n';
  char line[4096];
  while (fgets(line, sizeof line, stdin) != NULL) {
    fwrite(reply, 1, (size_t)length + 1, stdout);
    fflush(stdout);
  }
  return 0;
}
