/* The floor of a warm start: the fewest system calls with which the launch
 * sequence can end in the hand-over when the data directory, the stamp file
 * and the private environment are in place and the first candidate passes
 * the import probe. The launcher is measured against this program.
 *
 * It makes the same decisions as the launcher, in the same order: create the
 * data directory (one mkdir, then a stat when it exists), test the stamp
 * file, search PATH for "python3" and "python", test and probe the
 * candidates in order, build the application environment and execve. It
 * reports nothing: any failure exits with status 1. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static char* join(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  char* p = malloc(la + lb + 2);
  if (!p) exit(1);
  memcpy(p, a, la);
  p[la] = '/';
  memcpy(p + la + 1, b, lb + 1);
  return p;
}

static int is_regular(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return 0;
  exit(1);
}

/* First PATH entry holding an executable non-directory NAME, or NULL. */
static char* search(const char* name) {
  const char* path = getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  if (!*path) return NULL;
  for (const char* p = path;; ) {
    const char* end = strchrnul(p, ':');
    char dir[4096];
    size_t n = (size_t)(end - p);
    if (n == 0) {
      dir[0] = '.';
      n = 1;
    } else {
      if (n >= sizeof dir) exit(1);
      memcpy(dir, p, n);
    }
    dir[n] = 0;
    char* cand = join(dir, name);
    struct stat st;
    if (stat(cand, &st) == 0 && !S_ISDIR(st.st_mode) &&
        faccessat(AT_FDCWD, cand, X_OK, AT_EACCESS) == 0)
      return cand;
    free(cand);
    if (!*end) return NULL;
    p = end + 1;
  }
}

static int probe(const char* py) {
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, null_fd, 2);
  char* argv[] = {(char*)py, "-c", "import PySide6, faster_whisper, av, ctranslate2", NULL};
  pid_t pid;
  if (posix_spawn(&pid, py, &fa, NULL, argv, environ) != 0) exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(null_fd);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) exit(1);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int fixed_dir_trusted(void) {
  struct stat st;
  return lstat("/tmp/marenlode-venv", &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

int main(int argc, char** argv) {
  const char* xdg = getenv("XDG_DATA_HOME");
  char* base;
  if (xdg && *xdg) {
    base = (char*)xdg;
  } else {
    const char* home = getenv("HOME");
    base = join(home ? home : "", ".local/share");
  }
  char* data_root = join(base, "Marenlode");
  if (mkdir(data_root, 0777) != 0) {
    struct stat st;
    if (errno != EEXIST || stat(data_root, &st) != 0 || !S_ISDIR(st.st_mode)) exit(1);
  }

  char* app_dir = join(data_root, "app_v100");
  if (!is_regular(join(app_dir, ".extracted_v100_2"))) exit(1);  /* not measured here */

  const char* candidates[4] = {join(data_root, "runtime/.venv/bin/python"),
                               "/tmp/marenlode-venv/bin/python", search("python3"),
                               search("python")};
  const char* py = NULL;
  for (int i = 0; i < 4 && !py; i++) {
    if (!candidates[i]) continue;
    if (i == 1 && !fixed_dir_trusted()) continue;
    if (is_regular(candidates[i]) && probe(candidates[i])) py = candidates[i];
  }
  if (!py) exit(1);

  size_t n = 0;
  while (environ[n]) n++;
  char** env = malloc((n + 2) * sizeof *env);
  if (!env) exit(1);
  const char* orig = getenv("LD_LIBRARY_PATH_ORIG");
  size_t k = 0;
  for (size_t i = 0; i < n; i++)
    if (strncmp(environ[i], "LD_LIBRARY_PATH=", 16) != 0) env[k++] = environ[i];
  if (orig) {
    char* v = malloc(strlen(orig) + 17);
    if (!v) exit(1);
    strcpy(v, "LD_LIBRARY_PATH=");
    strcat(v, orig);
    env[k++] = v;
  }
  env[k] = NULL;

  char** args = malloc(((size_t)argc + 2) * sizeof *args);
  if (!args) exit(1);
  args[0] = (char*)py;
  args[1] = join(app_dir, "main.py");
  for (int i = 1; i < argc; i++) args[i + 1] = argv[i];
  args[argc + 1] = NULL;
  execve(py, args, env);
  return 1;
}
