// First-run provisioning: when no interpreter is ready, a private virtual
// environment is made in the data directory (or reused), its pip upgrades
// itself and installs the application's requirements. A pulsating dialog
// shows meanwhile when there is a display; it is closed, or killed, on every
// way out.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <exception>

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
  if (pipe2(fds, O_CLOEXEC) != 0) fail_errno("não foi possível criar o pipe para", zenity, errno);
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

// Where pidfd_open is not offered (an old kernel, a seccomp filter): SIGCHLD
// is blocked and taken with sigtimedwait, so no handler is installed and
// nothing polls.
bool wait_with_sigtimedwait(pid_t pid, int timeout_ms) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &chld, &old) != 0) return false;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
  bool ended = false;
  for (;;) {
    int status;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ended = true;
      break;
    }
    if (got < 0) break;
    timespec now, left;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    if (left.tv_sec < 0) break;
    sigtimedwait(&chld, nullptr, &left);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ended;
}

// Whether pid ended, and was collected, within timeout_ms.
bool wait_with_timeout(pid_t pid, int timeout_ms) {
  // pidfd_open descriptors are close-on-exec.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return wait_with_sigtimedwait(pid, timeout_ms);
  Fd guard(pidfd);
  pollfd ready{pidfd, POLLIN, 0};
  int n;
  while ((n = poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n != 1) return false;
  int status;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid;
}

// Ending its input is what closes the dialog (--auto-close); one that does
// not end within 2 seconds is killed and left unwaited.
void close_dialog(Dialog& dialog) {
  if (dialog.pid < 0) return;
  bool ended = close(dialog.input.release()) == 0 && wait_with_timeout(dialog.pid, 2000);
  if (!ended && kill(dialog.pid, SIGKILL) != 0)
    throw Error("não foi possível encerrar a janela de progresso (pid " +
                std::to_string(dialog.pid) + "): " + strerror(errno));
}

}  // namespace

std::string _setup_runtime(const std::string& data_root, const std::string& app_dir) {
  const std::string venv_dir = path_join(data_root, "runtime/.venv");
  const std::string venv_py = path_join(venv_dir, "bin/python");
  std::string sys_py = find_executable("python3");
  if (sys_py.empty()) sys_py = find_executable("python");
  if (sys_py.empty()) throw Error("Python 3 não encontrado no sistema.");

  Dialog dialog;
  std::string zenity = find_executable("zenity");
  const char* display = getenv("DISPLAY");
  if (!zenity.empty() && display && *display) dialog = start_dialog(zenity);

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
    // Also over an environment that is there: the creation keeps what is
    // installed and adds the pip that the installer steps need, which a new
    // version of the system's Python or a creation cut short leaves out.
    run_checked({absolute_path(sys_py), "-m", "venv", absolute_path(venv_dir)}, in_app);
    venv_present = true;
    run_tool({tool_py, "-m", "pip", "install", "--upgrade", "pip"}, in_app);
    run_checked({tool_py, "-m", "pip", "install", "-r",
                 absolute_path(path_join(app_dir, "requirements.txt"))},
                in_app);
  } catch (const Error& error) {
    std::string text = error.what();
    if (venv_present)
      text += "; o ambiente privado está em " + quoted(venv_dir) +
              " (remova-o para que seja criado de novo)";
    failure = std::make_exception_ptr(Error(text));
  } catch (...) {
    failure = std::current_exception();
  }
  close_dialog(dialog);
  if (failure) std::rethrow_exception(failure);
  return venv_py;
}

}  // namespace marenlode
