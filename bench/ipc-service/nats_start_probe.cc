/* Start to ready, as nats-module-cost.sh measures it: a process is ready when
 * its listening Unix socket appears in its folder (a framework process binds
 * its node's endpoint there; the raw server binds one of its own), seen with
 * inotify, so both are timed the same way.
 *
 *   nats_start_probe raw FOLDER                a raw socket server (C++): binds
 *                                              FOLDER/raw.sock, listens, waits
 *   nats_start_probe time FOLDER N PROGRAM...  starts PROGRAM N times, each
 *                                              until a socket appears in FOLDER
 *                                              (then kills it and empties FOLDER);
 *                                              prints the median in microseconds
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

static double NowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Written as a C++ service of the project would be (so it maps the C++
// runtime as the framework process does), with nothing else.
static int Raw(const char* folder) {
  std::string path = std::string(folder) + "/raw.sock";
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 16) != 0) {
    perror("raw server");
    return 1;
  }
  for (;;) pause();
}

static void Empty(const char* folder) {
  DIR* dir = opendir(folder);
  struct dirent* entry;
  char path[4096];
  while (dir != NULL && (entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    unlink(path);
  }
  if (dir != NULL) closedir(dir);
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int Time(const char* folder, int n, char** program) {
  double* took = static_cast<double*>(calloc((size_t)n, sizeof *took));
  for (int i = 0; i < n; ++i) {
    Empty(folder);
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO) < 0) {
      perror("inotify");
      return 1;
    }
    double start = NowUs();
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(program[0], program);
      _exit(127);
    }
    int seen = 0;
    char buffer[4096] __attribute__((aligned(8)));
    while (!seen) {
      ssize_t got = read(watch, buffer, sizeof buffer);
      if (got <= 0) break;
      for (char* at = buffer; at < buffer + got;) {
        struct inotify_event* event = (struct inotify_event*)at;
        size_t length = event->len ? strlen(event->name) : 0;
        if (length > 5 && strcmp(event->name + length - 5, ".sock") == 0) seen = 1;
        at += sizeof *event + event->len;
      }
    }
    took[i] = NowUs() - start;
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    close(watch);
    if (!seen) {
      fprintf(stderr, "%s never made its socket\n", program[0]);
      return 1;
    }
  }
  Empty(folder);
  qsort(took, (size_t)n, sizeof *took, Compare);
  printf("%.0f\n", took[n / 2]);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "raw") == 0) return Raw(argv[2]);
  if (argc >= 5 && strcmp(argv[1], "time") == 0) return Time(argv[2], atoi(argv[3]), argv + 4);
  fprintf(stderr, "usage: nats_start_probe raw FOLDER | time FOLDER N PROGRAM [ARGS...]\n");
  return 2;
}
