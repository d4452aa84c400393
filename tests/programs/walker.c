/* A process that keeps changing its pid, as daemonising test servers and some build tools do, only
 * much faster: it forks, the parent exits at once, and the child goes on and does the same again,
 * RATE times a second, until SECONDS have passed (0: until it is killed). With -s each new child
 * also leaves its session and process group (setsid), so that no group kill of its ancestors reaches
 * it. Every generation exits with 0 after its fork; only the last one writes "done" to DONEFILE.
 * The walk also ends once STOPFILE exists (a test's clean-up, should a walker have escaped).
 * It writes "walking" to its standard output once at the start; every generation inherits that
 * output, so a pipe there ends only once the last of them is gone. Further arguments are ignored.
 *
 *   walker [-s] [-r RATE] [-d DONEFILE] [-x STOPFILE] SECONDS [MARK...]
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleepUntil(double t) {
  double left = t - now();
  if (left <= 0) return;
  struct timespec ts;
  ts.tv_sec = (time_t)left;
  ts.tv_nsec = (long)((left - (double)ts.tv_sec) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  int leaveSession = 0;
  double rate = 4000;
  const char* doneFile = NULL;
  const char* stopFile = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "sr:d:x:")) != -1) {
    switch (opt) {
      case 's': leaveSession = 1; break;
      case 'r': rate = atof(optarg); break;
      case 'd': doneFile = optarg; break;
      case 'x': stopFile = optarg; break;
      default: return 2;
    }
  }
  if (optind >= argc || rate <= 0) {
    fprintf(stderr, "usage: walker [-s] [-r RATE] [-d DONEFILE] [-x STOPFILE] SECONDS [MARK...]\n");
    return 2;
  }
  const double seconds = atof(argv[optind]);
  if (write(1, "walking\n", 8) != 8) {
    /* Nobody listens: the walk goes on all the same. */
  }
  const double start = now();
  /* Inherited by every generation: the walk keeps one pace whoever runs it. */
  for (unsigned long gen = 1;; gen++) {
    sleepUntil(start + (double)gen / rate);
    if (seconds > 0 && now() - start >= seconds) break;
    if (stopFile && access(stopFile, F_OK) == 0) return 0;
    pid_t pid = fork();
    if (pid < 0) {
      /* Out of processes for the moment: try again at the next beat. */
      continue;
    }
    if (pid > 0) _exit(0);
    if (leaveSession) setsid();
  }
  if (doneFile) {
    int fd = open(doneFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (write(fd, "done\n", 5) != 5) return 1;
      close(fd);
    }
  }
  return 0;
}
