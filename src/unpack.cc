// The unpacking step: the bundle is unpacked into the application
// directory once; the stamp file, written only after a complete and flushed
// unpacking, says so, and a start that finds it does nothing else here. The
// bundle's place is found here too. The archive itself is unpacked by
// zip_extract.cc, whose codecs only that first start runs.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "files.h"
#include "process.h"
#include "steps.h"
#include "util.h"
#include "zip_extract.h"

namespace marenlode {

// The directory of the launcher's own file, every link on the way resolved.
// /proc/self/exe names the file whatever started it (fexecve included);
// where /proc is not mounted (some sandboxes), the path that the launcher
// was started by (AT_EXECFN, taken from the working directory, which nothing
// has changed since) is resolved instead.
static std::string own_directory() {
  std::unique_ptr<char, decltype(&free)> resolved(realpath("/proc/self/exe", nullptr), free);
  int err = resolved ? 0 : errno;
  if (err == ENOENT) {
    const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!started_as) throw Error("o caminho do próprio programa não é conhecido");
    resolved.reset(realpath(started_as, nullptr));
    if (!resolved) {
      err = errno;
      fail_errno("não foi possível resolver", started_as, err);
    }
  }
  if (!resolved) fail_errno("não foi possível resolver", "/proc/self/exe", err);
  std::string file = resolved.get();
  return file.substr(0, file.rfind('/') + 1);
}

// Where app_bundle.zip is read from: the package unpack directory when it
// holds one, else the launcher's own directory.
static std::string _bundle_zip() {
  const std::string package_dir = MARENLODE_PACKAGE_DIR;
  if (!package_dir.empty()) {
    std::string packaged = path_join(package_dir, "app_bundle.zip");
    if (is_regular_file(packaged)) return packaged;
  }
  return path_join(own_directory(), "app_bundle.zip");
}

// Only the stamp's presence counts, never its content, so a stamp cut short
// by a crash still says what it must: the tree before it was on disk.
static void write_stamp(int dir_fd, const std::string& app_dir, const std::string& stamp) {
  Fd file = create_regular_file(stamp);
  write_all(file.get(), "ok", 2, stamp);
  flush_to_disk(file.get(), stamp);
  if (close(file.release()) != 0) {
    int err = errno;
    fail_errno("não foi possível fechar", stamp, err);
  }
  flush_to_disk(dir_fd, app_dir);
}

// Every file and directory under dir flushed one by one, for systems that
// refuse syncfs() (a sandbox, a file system without it). Where a file cannot
// be reached or flushed, sync() stands in for everything at once; the
// return value says that it did.
static bool flush_tree(const std::string& dir) {
  auto sync_instead = [](const std::string& path, int err) {
    if (data_lost(err)) fail_errno("não foi possível gravar em disco", path, err);
    sync();
    return true;
  };
  std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(dir.c_str()), closedir);
  if (!entries) {
    int err = errno;
    return sync_instead(dir, err);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(entries.get());
    if (!entry) {
      int err = errno;
      if (err != 0) return sync_instead(dir, err);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = path_join(dir, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      int err = errno;
      return sync_instead(path, err);
    }
    if (S_ISDIR(st.st_mode)) {
      if (flush_tree(path)) return true;
    } else if (S_ISREG(st.st_mode)) {
      Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
      if (file.get() < 0) {
        int err = errno;
        return sync_instead(path, err);
      }
      if (flush_to_disk(file.get(), path)) return true;
    }
  }
  return flush_to_disk(dirfd(entries.get()), dir);
}

std::string _ensure_app_extracted(const std::string& data_root) {
  const Layout layout(data_root);
  const std::string& app_dir = layout.app_dir;
  const std::string& stamp = layout.stamp;
  if (is_regular_file(stamp)) return app_dir;
  make_directories(app_dir);

  // Launchers starting together take turns here, so none rewrites files that
  // another one's application may already be running. The lock sits on the
  // directory itself and writes nothing.
  Fd dir = lock_directory(app_dir);
  if (is_regular_file(stamp)) return app_dir;

  const std::string bzip = _bundle_zip();
  if (!is_regular_file(bzip)) return app_dir;
  // Past a file-size limit a write then fails with EFBIG, which the member's
  // message reports, instead of SIGXFSZ ending the launcher without a word.
  SignalIgnored no_file_size_signal(SIGXFSZ);
  // The stamp is the launcher's alone: a bundle zipped from an unpacked
  // directory carries one, which would stamp a tree not yet complete.
  {
    ByteSource archive(bzip);
    extract_archive(archive, app_dir, stamp);
  }

  // The stamp certifies what is on disk, so the members reach the disk
  // before it does, and the stamp itself after.
  if (dir.get() < 0 || syncfs(dir.get()) != 0) {
    int err = dir.get() < 0 ? EBADF : errno;
    if (data_lost(err)) fail_errno("não foi possível gravar em disco", app_dir, err);
    flush_tree(app_dir);
  }
  write_stamp(dir.get(), app_dir, stamp);
  return app_dir;
}

}  // namespace marenlode
