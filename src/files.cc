#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marenlode {

bool is_regular_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
  fail_errno("não foi possível examinar", path, err);
}

const char* private_directory_problem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "é um link simbólico";
  if (!S_ISDIR(st.st_mode)) return "não é um diretório";
  if (st.st_uid != geteuid()) return "pertence a outro usuário";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "permite escrita ao grupo ou a outros";
  return nullptr;
}

static std::string parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  size_t parent_end = path.find_last_not_of('/', slash);
  return parent_end == std::string::npos ? "/" : path.substr(0, parent_end + 1);
}

void make_directories(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parent_of(path);
    if (!parent.empty()) make_directories(parent);
    if (mkdir(path.c_str(), 0777) == 0) return;
    err = errno;
  }
  // An existing directory, or a link to one, is what was asked for, also
  // when the file system refused the mkdir (a read-only mount says EROFS).
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (err == EEXIST) err = ENOTDIR;
  fail_errno("não foi possível criar o diretório", path, err);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void write_all(int fd, const void* data, size_t size, const std::string& path) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, next, size);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      fail_errno("não foi possível escrever", path, err);
    }
    next += n;
    size -= n;
  }
}

Fd create_regular_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat then refuses
  // anything that is not a regular file.
  Fd file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (file.get() < 0) {
    int err = errno;
    fail_errno("não foi possível criar", path, err);
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) {
    int err = errno;
    fail_errno("não foi possível examinar", path, err);
  }
  if (!S_ISREG(st.st_mode))
    throw Error("não foi possível criar " + quoted(path) + ": não é um arquivo comum");
  return file;
}

bool data_lost(int err) { return err == EIO || err == ENOSPC || err == EDQUOT; }

Fd lock_directory(const std::string& path) {
  // The lock only orders launchers; a directory that cannot be opened for it
  // (no read permission) or a file system without locks (ENOLCK on NFS
  // without lockd, EINVAL, EOPNOTSUPP) means going on unlocked, as a launcher
  // without locks would.
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (dir.get() >= 0 && flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return dir;
}

bool flush_to_disk(int fd, const std::string& path) {
  if (fsync(fd) == 0) return false;
  int err = errno;
  if (data_lost(err)) fail_errno("não foi possível gravar em disco", path, err);
  // A directory that cannot be flushed (EINVAL, or no descriptor at all)
  // needs nothing more, as careful databases hold; any other refusal is met
  // with sync(), which on Linux returns once everything is written.
  struct stat st;
  if (err == EBADF || (err == EINVAL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))) return false;
  sync();
  return true;
}

}  // namespace marenlode
