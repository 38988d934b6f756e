// Coverage-guided fuzzing of the unpacking. Each input is written to a file
// and extracted into a fresh directory deep inside a private sandbox; the
// sandbox is then checked and emptied. The run aborts (and libFuzzer keeps
// the input) when extraction crashes, trips a sanitizer, throws anything but
// marenlode::Error, makes a link or special file, gives a file other than the
// default permission bits, or writes anywhere but the destination: besides
// the sandbox check afterwards, the file-creating calls are wrapped, so a
// write outside is caught at the moment it is attempted, also one that
// would land outside the sandbox altogether.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "util.h"
#include "zip_archive.h"

namespace {

std::string g_root;     // <TMPDIR>/marenlode-fuzz-<pid>
std::string g_dest;     // g_root/a/b/c/out
std::string g_zip;      // g_root/in.zip
bool g_guard = false;   // true while extract_archive runs

[[noreturn]] void die(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz_extract: %s: %s\n", what, detail.c_str());
  abort();
}

// Lexical normal form of an absolute path.
std::string normalise(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (!part.empty() && part != ".") {
      out += "/" + part;
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string absolute(int dirfd, const char* path) {
  if (path[0] == '/') return normalise(path);
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) die("getcwd", strerror(errno));
  } else {
    std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
    if (n < 0) die("readlink", link);
    base[n] = '\0';
  }
  return normalise(std::string(base) + "/" + path);
}

// Called before every call that may create, change or remove an entry.
void check_write(int dirfd, const char* path, const char* call) {
  if (!g_guard || !path) return;
  std::string full = absolute(dirfd, path);
  if (full.compare(0, g_dest.size() + 1, g_dest + "/") != 0 && full != g_dest)
    die("write outside the destination", std::string(call) + " " + full);
}

template <typename F>
F real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) die("dlsym", name);
  return reinterpret_cast<F>(f);
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int remove_entry(const char* path, const struct stat* st, int kind, FTW*) {
  if (kind == FTW_SL || kind == FTW_SLN) die("symbolic link made", path);
  if (kind == FTW_F && !S_ISREG(st->st_mode)) die("special file made", path);
  if (kind == FTW_F && (st->st_mode & 07777) != 0644) die("file mode not 0666 & ~umask", path);
  if (kind == FTW_DP && (st->st_mode & 07777) != 0755) die("directory mode not 0777 & ~umask", path);
  if ((kind == FTW_DP ? rmdir(path) : unlink(path)) != 0) die("cannot remove", path);
  return 0;
}

// The sandbox holds exactly in.zip and the chain a/b/c leading to out.
void check_sandbox() {
  const std::pair<std::string, std::set<std::string>> expected[] = {
      {g_root, {"in.zip", "a"}},
      {g_root + "/a", {"b"}},
      {g_root + "/a/b", {"c"}},
      {g_root + "/a/b/c", {"out"}},
  };
  for (const auto& [dir, names] : expected) {
    DIR* d = opendir(dir.c_str());
    if (!d) die("opendir", dir);
    std::set<std::string> found;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) found.insert(e->d_name);
    }
    closedir(d);
    if (found != names) die("written outside the destination", dir);
  }
}

}  // namespace

// The wrapped calls: the launcher's objects are linked into this program, so
// their calls resolve here first.
extern "C" {
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (writes(flags)) check_write(AT_FDCWD, path, "open");
  static auto f = real<int (*)(const char*, int, ...)>("open");
  return f(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (writes(flags)) check_write(AT_FDCWD, path, "open64");
  static auto f = real<int (*)(const char*, int, ...)>("open64");
  return f(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (writes(flags)) check_write(dirfd, path, "openat");
  static auto f = real<int (*)(int, const char*, int, ...)>("openat");
  return f(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  check_write(AT_FDCWD, path, "creat");
  static auto f = real<int (*)(const char*, mode_t)>("creat");
  return f(path, mode);
}
int mkdir(const char* path, mode_t mode) {
  check_write(AT_FDCWD, path, "mkdir");
  static auto f = real<int (*)(const char*, mode_t)>("mkdir");
  return f(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  check_write(dirfd, path, "mkdirat");
  static auto f = real<int (*)(int, const char*, mode_t)>("mkdirat");
  return f(dirfd, path, mode);
}
int symlink(const char* target, const char* path) {
  if (g_guard) die("symlink called", path);
  static auto f = real<int (*)(const char*, const char*)>("symlink");
  return f(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
  if (g_guard) die("symlinkat called", path);
  static auto f = real<int (*)(const char*, int, const char*)>("symlinkat");
  return f(target, dirfd, path);
}
int mknod(const char* path, mode_t mode, dev_t dev) {
  if (g_guard) die("mknod called", path);
  static auto f = real<int (*)(const char*, mode_t, dev_t)>("mknod");
  return f(path, mode, dev);
}
int rename(const char* from, const char* to) {
  check_write(AT_FDCWD, from, "rename");
  check_write(AT_FDCWD, to, "rename");
  static auto f = real<int (*)(const char*, const char*)>("rename");
  return f(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  check_write(fromfd, from, "renameat");
  check_write(tofd, to, "renameat");
  static auto f = real<int (*)(int, const char*, int, const char*)>("renameat");
  return f(fromfd, from, tofd, to);
}
int unlink(const char* path) {
  check_write(AT_FDCWD, path, "unlink");
  static auto f = real<int (*)(const char*)>("unlink");
  return f(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  check_write(dirfd, path, "unlinkat");
  static auto f = real<int (*)(int, const char*, int)>("unlinkat");
  return f(dirfd, path, flags);
}
int link(const char* from, const char* to) {
  if (g_guard) die("link called", to);
  static auto f = real<int (*)(const char*, const char*)>("link");
  return f(from, to);
}
int chmod(const char* path, mode_t mode) {
  if (g_guard) die("chmod called", path);
  static auto f = real<int (*)(const char*, mode_t)>("chmod");
  return f(path, mode);
}

int LLVMFuzzerInitialize(int*, char***) {
  umask(022);
  const char* tmp = getenv("TMPDIR");
  g_root = std::string(tmp && *tmp ? tmp : "/tmp") + "/marenlode-fuzz-" + std::to_string(getpid());
  g_zip = g_root + "/in.zip";
  g_dest = g_root + "/a/b/c/out";
  nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);  // a stale one
  marenlode::make_directories(g_root + "/a/b/c");
  atexit([] {
    unlink(g_zip.c_str());
    for (const char* d : {"/a/b/c", "/a/b", "/a", ""}) rmdir((g_root + d).c_str());
  });
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(g_zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open", g_zip);
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) die("write", g_zip);
    done += n;
  }
  close(fd);
  if (mkdir(g_dest.c_str(), 0777) != 0) die("mkdir", g_dest);

  g_guard = true;
  try {
    marenlode::extract_archive(g_zip, g_dest);
  } catch (const marenlode::Error&) {
    // A refused archive is a fine outcome; only how it ends matters here.
  }
  g_guard = false;

  check_sandbox();
  nftw(g_dest.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
}
