// First-run provisioning: when no interpreter is ready, a private virtual
// environment is made in the data directory (or reused), its pip upgrades
// itself and installs the application's requirements. A pulsating dialog
// shows meanwhile when there is a display; it is closed, or killed, on every
// way out.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "hints.h"
#include "steps.h"
#include "util.h"

namespace marenlode {

namespace {

struct Dialog {
  pid_t pid = -1;
  Fd input;  // the write end of the dialog's standard input; nothing is written
};

Dialog start_dialog(const std::string& zenity) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    fail_errno("não foi possível criar o pipe para", zenity, err);
  }
  Fd read_end(fds[0]);
  Dialog dialog;
  dialog.input = Fd(fds[1]);
  SpawnOptions options;
  options.quiet = true;
  options.stdin_fd = read_end.get();
  dialog.pid =
      spawn({zenity, "--progress", "--pulsate", "--no-cancel", "--auto-close", "--title=Marenlode",
             "--text=Preparando o Marenlode pela primeira vez...\n"
             "Isso ocorre apenas na primeira abertura."},
            options);
  return dialog;
}

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Whether pid ended, and was collected, within timeout_ms. SIGCHLD is
// blocked and taken with sigtimedwait, so no handler is installed and
// nothing polls; a dialog that ended before, while the tools ran, is
// collected at once.
bool wait_with_timeout(pid_t pid, int timeout_ms) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &chld, &old) != 0) return false;
  const int64_t deadline = monotonic_ns() + timeout_ms * 1000000LL;
  bool ended = false;
  for (;;) {
    int status;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ended = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    int64_t left = deadline - monotonic_ns();
    if (left <= 0) break;
    // Returns at SIGCHLD, at the deadline or at another signal; each case is
    // judged again above.
    timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    sigtimedwait(&chld, nullptr, &wait);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ended;
}

// Ending its input is what closes the dialog (--auto-close); one that does
// not end within 2 seconds is killed and left unwaited.
void close_dialog(Dialog& dialog) {
  if (dialog.pid < 0) return;
  bool ended = close(dialog.input.release()) == 0 && wait_with_timeout(dialog.pid, 2000);
  if (!ended && kill(dialog.pid, SIGKILL) != 0) {
    int err = errno;
    fail_errno(
        "não foi possível encerrar a janela de progresso (pid " + std::to_string(dialog.pid) + ")",
        err);
  }
}

bool exits_with_zero(const std::vector<std::string>& argv, const std::string& dir) {
  SpawnOptions options;
  options.quiet = true;
  options.dir = dir;
  int status = run_tool(argv, options);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes the links called python* in bin_dir whose target is gone, and
// nothing else: venv keeps what it finds, so an environment whose base
// interpreter was uninstalled would keep links that no creation can start.
void remove_dangling_interpreters(const std::string& bin_dir) {
  Fd dir(open(bin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    int err = errno;
    // Nothing there to remove; the creation makes bin/ or says why not.
    if (err == ENOENT || err == ENOTDIR) return;
    fail_errno("não foi possível abrir o diretório", bin_dir, err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(dir.get()), closedir);
  if (!entries) {
    int err = errno;
    fail_errno("não foi possível ler o diretório", bin_dir, err);
  }
  const int fd = dir.release();  // closedir closes it
  std::vector<std::string> dangling;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(entries.get());
    if (!entry) {
      int err = errno;
      if (err != 0) fail_errno("não foi possível ler o diretório", bin_dir, err);
      break;
    }
    if (strncmp(entry->d_name, "python", 6) != 0) continue;
    struct stat st;
    if (fstatat(fd, entry->d_name, &st, 0) == 0) continue;
    int err = errno;
    if (err != ENOENT) continue;
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      if (err == ENOENT) continue;
      fail_errno("não foi possível examinar", path_join(bin_dir, entry->d_name), err);
    }
    if (S_ISLNK(st.st_mode)) dangling.emplace_back(entry->d_name);
  }
  for (const std::string& name : dangling) {
    if (unlinkat(fd, name.c_str(), 0) != 0) {
      int err = errno;
      if (err != ENOENT) fail_errno("não foi possível remover", path_join(bin_dir, name), err);
    }
  }
}

}  // namespace

std::string _setup_runtime(const std::string& data_root, const std::string& app_dir) {
  const Layout layout(data_root);
  const std::string& venv_dir = layout.venv_dir;
  const std::string& venv_py = layout.venv_py;
  std::string sys_py;
  for (const char* name : kSystemPythonNames) {
    if (sys_py.empty()) sys_py = find_executable(name);
  }
  if (sys_py.empty())
    throw Error("Python 3 não encontrado no sistema.", hint_text(Hint::kInstallPython));

  Dialog dialog;
  std::string zenity = dialog_program();
  if (!zenity.empty()) dialog = start_dialog(zenity);

  std::exception_ptr failure;
  bool venv_present = false;
  try {
    // Two installs into one environment at once can leave it half-installed
    // for good, so launchers provision one after the other. The lock comes
    // after the dialog so that a waiting launcher shows it too.
    Fd lock = lock_directory(data_root);
    // The tools run in the application directory, so that nothing in the
    // launcher's working directory runs as venv or pip (Python puts it first
    // on the import path for -m); their paths are given absolute for that.
    const std::string tool_py = absolute_path(venv_py);
    SpawnOptions in_app;
    in_app.dir = app_dir;
    // Made again over an environment whose pip cannot start (a creation cut
    // short, a base interpreter upgraded or removed): the creation keeps
    // what is installed and adds the pip the installer steps need. Not over
    // one that works: venv would point its pyvenv.cfg at whatever python3
    // is first on PATH and keep bin/python pointing at the old one.
    if (!is_regular_file(venv_py) ||
        !exits_with_zero({tool_py, "-m", "pip", "--version"}, app_dir)) {
      remove_dangling_interpreters(path_join(venv_dir, "bin"));
      const std::string base_py = absolute_path(sys_py);
      run_checked({base_py, "-m", "venv", absolute_path(venv_dir)}, in_app, [&] {
        if (little_free_space(data_root)) return Hint::kFreeDiskSpace;
        try {
          if (!exits_with_zero({base_py, "-c", "import ensurepip"}, app_dir))
            return Hint::kInstallVenv;
        } catch (const Error&) {
        }
        return Hint::kVenvOrDiskSpace;
      });
    }
    venv_present = true;
    run_tool({tool_py, "-m", "pip", "install", "--upgrade", "pip"}, in_app);
    run_checked({tool_py, "-m", "pip", "install", "-r",
                 absolute_path(path_join(app_dir, "requirements.txt"))},
                in_app, [&] {
                  return little_free_space(data_root) ? Hint::kFreeDiskSpace
                                                      : Hint::kNetworkOrDiskSpace;
                });
  } catch (const Error& error) {
    std::string text = error.what();
    if (venv_present)
      text += "; o ambiente privado está em " + quoted(venv_dir) +
              " (remova-o para que seja criado de novo)";
    failure = std::make_exception_ptr(Error(text, error.hint));
  } catch (...) {
    failure = std::current_exception();
  }
  close_dialog(dialog);
  if (failure) std::rethrow_exception(failure);
  return venv_py;
}

}  // namespace marenlode
