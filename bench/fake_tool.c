/* fake_tool once|alternate: a tool that speaks the protocol as cheaply as can be, for the
 * figures of quorelwatch-events. "once" answers one request ("unsupported") and exits: every
 * request is then a new tool. "alternate" answers complete replies whose input is active and
 * inactive by turns: every request is then an event. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const int once = argc > 1 && strcmp(argv[1], "once") == 0;
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    const long seq = strtol(line, NULL, 10);
    if (once) {
      printf("{\"v\":1,\"seq\":%ld,\"health\":\"unsupported\",\"input\":\"unknown\","
             "\"output\":\"unknown\",\"topology\":\"\",\"processEpoch\":\"\"}\n", seq);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    printf("{\"v\":1,\"seq\":%ld,\"health\":\"ok\",\"input\":\"%s\",\"output\":\"inactive\","
           "\"topology\":\"%064d\",\"processEpoch\":\"\"}\n", seq, seq % 2 ? "active" : "inactive", 0);
    fflush(stdout);
  }
  return 0;
}
