/* Paired-run driver: starts K commands in turn, ROUNDS times, and prints one
 * line per round with the wall time of each command in nanoseconds, in the
 * order the commands were given. The order within a round rotates, so that
 * no command always runs first, after the same neighbour, or on a cache that
 * the same predecessor warmed. Every command must exit with status 0.
 *
 *   pairs ROUNDS WARMUP -- CMD1 ARGS... -- CMD2 ARGS... [-- ...]
 *
 * Commands inherit this program's environment and standard streams; the
 * clock is CLOCK_MONOTONIC, read just before posix_spawn (a vfork in glibc)
 * and just after waitpid returns. */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { MAX_CMDS = 16 };

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long run(char** argv) {
  pid_t pid;
  int status;
  long long t0 = now_ns();
  int err = posix_spawn(&pid, argv[0], NULL, NULL, argv, environ);
  if (err != 0) {
    fprintf(stderr, "pairs: cannot start %s: %s\n", argv[0], strerror(err));
    exit(2);
  }
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("pairs: waitpid");
      exit(2);
    }
  }
  long long t1 = now_ns();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "pairs: %s ended with status 0x%x\n", argv[0], status);
    exit(2);
  }
  return t1 - t0;
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: pairs ROUNDS WARMUP -- CMD ARGS... [-- CMD ARGS...]\n");
    return 2;
  }
  int rounds = atoi(argv[1]), warmup = atoi(argv[2]);
  char** cmds[MAX_CMDS];
  int k = 0;
  for (int i = 3; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;  /* ends the previous command's vector */
      if (i + 1 < argc) {
        if (k == MAX_CMDS) return 2;
        cmds[k++] = &argv[i + 1];
      }
    }
  }
  long long t[MAX_CMDS];
  for (int r = -warmup; r < rounds; r++) {
    int first = ((r % k) + k) % k;
    for (int j = 0; j < k; j++) {
      int c = (first + j) % k;
      t[c] = run(cmds[c]);
    }
    if (r < 0) continue;
    for (int c = 0; c < k; c++) printf(c ? " %lld" : "%lld", t[c]);
    putchar('\n');
  }
  return 0;
}
