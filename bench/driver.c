/* The C driver that the Swift client is measured against: what a parent does at the least.
 *
 * driver poll TOOL [ARGUMENT ...]
 *   Starts TOOL on two pipes and prints "pid N", N the tool's. Then, for each line COUNT on its
 *   input, makes COUNT round trips (writes a request, reads the reply line with a blocking read:
 *   two system calls a trip) and prints the nanoseconds they took.
 * driver watch INTERVAL POLLS TOOL [ARGUMENT ...]
 *   Starts TOOL and asks once; then asks every INTERVAL seconds, POLLS times, and prints one JSON
 *   line of what those polls cost this process: CPU, wake-ups, the threads that ran, the peak
 *   resident size. The Swift benchmark prints the same line for its watcher. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int toInput = -1;
static int fromOutput = -1;
static long long seq = 0;

static pid_t start(char** argv) {
  int input[2];
  int output[2];
  if (pipe(input) != 0 || pipe(output) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
    return -1;
  }
  close(input[0]);
  close(output[1]);
  toInput = input[1];
  fromOutput = output[0];
  return pid;
}

/* One request and its reply line; 0 when the tool stopped answering. */
static int trip(void) {
  char line[32];
  char buffer[4096];
  const int length = snprintf(line, sizeof line, "%lld\n", ++seq);
  if (write(toInput, line, (size_t)length) != length) {
    return 0;
  }
  for (;;) {
    const ssize_t got = read(fromOutput, buffer, sizeof buffer);
    if (got <= 0) {
      return 0;
    }
    if (buffer[got - 1] == '\n') {
      return 1;
    }
  }
}

static long long nanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long long cpuMicroseconds(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (long long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

/* Every thread's context switches, from /proc where there is one: the sum of the voluntary ones
 * (a thread's sleeps, each ended by a wake-up) and, per thread, voluntary plus involuntary. */
enum { kMostThreads = 256 };
struct Threads {
  int count;
  long ids[kMostThreads];
  long switches[kMostThreads];
  long long wakeups;
};

static int threads(struct Threads* threads) {
  threads->count = 0;
  threads->wakeups = 0;
  DIR* folder = opendir("/proc/self/task");
  if (folder == NULL) {
    return 0;
  }
  for (struct dirent* entry; (entry = readdir(folder)) != NULL && threads->count < kMostThreads;) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/status", entry->d_name);
    FILE* status = fopen(path, "r");
    if (status == NULL) {
      continue;
    }
    long voluntary = 0;
    long involuntary = 0;
    char text[256];
    while (fgets(text, sizeof text, status) != NULL) {
      sscanf(text, "voluntary_ctxt_switches: %ld", &voluntary);
      sscanf(text, "nonvoluntary_ctxt_switches: %ld", &involuntary);
    }
    fclose(status);
    threads->ids[threads->count] = strtol(entry->d_name, NULL, 10);
    threads->switches[threads->count] = voluntary + involuntary;
    threads->wakeups += voluntary;
    ++threads->count;
  }
  closedir(folder);
  return 1;
}

/* The threads that ran between the two looks: new ones, and those whose switches moved. */
static int ran(const struct Threads* before, const struct Threads* after) {
  int count = 0;
  for (int i = 0; i < after->count; ++i) {
    int seen = 0;
    for (int j = 0; j < before->count; ++j) {
      if (before->ids[j] == after->ids[i]) {
        seen = 1;
        count += before->switches[j] != after->switches[i];
      }
    }
    count += !seen;
  }
  return count;
}

static long peakResidentKiB(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
  return usage.ru_maxrss / 1024;
#else
  return usage.ru_maxrss;
#endif
}

/* A whole number from 0 to `most`, in plain digits and nothing else; -1 for anything else. */
static long count(const char* text, long most) {
  if (*text < '0' || *text > '9') {
    return -1;
  }
  char* end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value <= most ? value : -1;
}

static int usage(void) {
  fprintf(stderr, "usage: driver poll TOOL [ARGUMENT ...] | driver watch INTERVAL POLLS TOOL [ARGUMENT ...]"
                  " (INTERVAL seconds up to 3600, POLLS from 1 to 100000; each line on poll's input a"
                  " count from 0 to 1000000000)\n");
  return 2;
}

static int stop(pid_t pid) {
  close(toInput);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "poll") == 0) {
    const pid_t pid = start(argv + 2);
    if (pid < 0) {
      return 1;
    }
    printf("pid %d\n", (int)pid);
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
      line[strcspn(line, "\n")] = '\0';
      const long trips = count(line, 1000000000L);
      if (trips < 0) {
        return usage();
      }
      const long long begin = nanoseconds();
      for (long i = 0; i < trips; ++i) {
        if (!trip()) {
          return 1;
        }
      }
      printf("%lld\n", nanoseconds() - begin);
      fflush(stdout);
    }
    return stop(pid);
  }
  if (argc >= 5 && strcmp(argv[1], "watch") == 0) {
    char* end = NULL;
    const double interval = strtod(argv[2], &end);
    const long polls = count(argv[3], 100000L);
    if (*argv[2] < '0' || *argv[2] > '9' || *end != '\0' || !(interval <= 3600) || polls < 1) {
      return usage();
    }
    const pid_t pid = start(argv + 4);
    if (pid < 0 || !trip()) {
      return 1;
    }
    struct Threads before;
    struct Threads after;
    const int counted = threads(&before);
    const long long cpu = cpuMicroseconds();
    const long long begin = nanoseconds();
    for (long i = 0; i < polls; ++i) {
      struct timespec pause = {(time_t)interval,
                               (long)((interval - (double)(time_t)interval) * 1e9)};
      nanosleep(&pause, NULL);
      if (!trip()) {
        return 1;
      }
    }
    const long long spent = cpuMicroseconds() - cpu;
    const long long elapsed = nanoseconds() - begin;
    threads(&after);
    if (counted) {
      printf("{\"polls\":%ld,\"seconds\":%.3f,\"cpu_us\":%lld,\"wakeups\":%lld,\"threads\":%d,"
             "\"peak_kib\":%ld}\n",
             polls, (double)elapsed / 1e9, spent, after.wakeups - before.wakeups,
             ran(&before, &after), peakResidentKiB());
    } else {
      printf("{\"polls\":%ld,\"seconds\":%.3f,\"cpu_us\":%lld,\"peak_kib\":%ld}\n", polls,
             (double)elapsed / 1e9, spent, peakResidentKiB());
    }
    fflush(stdout);
    return stop(pid);
  }
  return usage();
}
