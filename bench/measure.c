/* Runs one command and writes "WALL_NS MAXRSS_KIB STATUS" to RESULT_FILE.
 *
 *   measure RESULT_FILE CMD ARGS...
 *
 * Linked statically and started by the benchmark for every timed unpacking:
 * a child started with vfork (posix_spawn) inherits, at its execve, the
 * high-water RSS of the address space it borrowed, so a command spawned
 * straight from Python would report Python's 30 MiB as its own peak. From
 * this small program the inherited baseline is a few hundred KiB. */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measure RESULT_FILE CMD ARGS...\n");
    return 2;
  }
  struct timespec t0, t1;
  pid_t pid;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int err = posix_spawn(&pid, argv[2], NULL, NULL, &argv[2], environ);
  if (err != 0) {
    fprintf(stderr, "measure: cannot start %s: %s\n", argv[2], strerror(err));
    return 2;
  }
  int status;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("measure: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  FILE* out = fopen(argv[1], "w");
  if (!out) {
    perror("measure: result file");
    return 2;
  }
  long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
  fprintf(out, "%lld %ld %d\n", ns, ru.ru_maxrss, status);
  return fclose(out) == 0 ? 0 : 2;
}
