// The launcher's files and directories: the descriptor owner, the file
// tests, directory creation, creating and writing files, the lock, and the
// flushes to disk.
#ifndef MARENLODE_FILES_H_
#define MARENLODE_FILES_H_

#include <stddef.h>
#include <sys/stat.h>

#include <string>

#include "util.h"

namespace marenlode {

// Whether path names a regular file, links followed. Missing paths, dangling
// or looping links and non-directories on the way answer false; any other
// error of stat() throws.
bool is_regular_file(const std::string& path);

// Why the directory that st describes (from lstat) cannot be trusted to hold
// the user's files in a place that others may write to: a link, not a
// directory, another owner, or write access for group or others. Null when
// it can.
const char* private_directory_problem(const struct stat& st);

// Creates path and its missing parents (mode 0777 less umask). Succeeds when
// path is a directory afterwards, whatever mkdir() said; throws otherwise.
void make_directories(const std::string& path);

// Descriptor owner that closes on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_;
};

// Whether err, from a write or a flush, means that data did not reach the
// disk (EIO, ENOSPC, EDQUOT), rather than that the system does not offer
// the call.
bool data_lost(int err);

// Writes all size bytes of data to fd, named path in messages; throws on
// the first write that fails.
void write_all(int fd, const void* data, size_t size, const std::string& path);

// path opened for writing: created (0666 less umask) or truncated, a link
// there followed. Throws when it cannot be opened or is not a regular file;
// a FIFO or device in the way never blocks the open.
Fd create_regular_file(const std::string& path);

// An exclusive flock() on the directory at path, held until the Fd closes;
// waits for other holders. The Fd holds the open directory, locked where the
// file system offers locks; it is empty when the directory cannot be opened.
Fd lock_directory(const std::string& path);

// fsync() of fd, named path in messages. Throws only when data was lost;
// a file system that refuses the call gets sync() instead, and a directory
// answering EINVAL (or fd -1) is left as it is. Returns whether sync()
// stood in, which flushed everything else as well.
bool flush_to_disk(int fd, const std::string& path);

}  // namespace marenlode

#endif  // MARENLODE_FILES_H_
