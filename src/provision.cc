// First-run provisioning: when no interpreter is ready, a private virtual
// environment is made in the data directory (or reused), its pip upgrades
// itself and installs the application's requirements. A pulsating dialog
// shows meanwhile when there is a display; it is closed, or killed, on every
// way out.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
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
    throw Error("não foi possível encerrar a janela de progresso (pid " +
                std::to_string(dialog.pid) + "): " + strerror(err));
  }
}

}  // namespace

std::string _setup_runtime(const std::string& data_root, const std::string& app_dir) {
  const Layout layout(data_root);
  const std::string& venv_dir = layout.venv_dir;
  const std::string& venv_py = layout.venv_py;
  std::string sys_py = find_executable("python3");
  if (sys_py.empty()) sys_py = find_executable("python");
  if (sys_py.empty())
    throw Error("Python 3 não encontrado no sistema.",
                "Instale o Python 3 (no Debian e no Ubuntu, o pacote python3) e abra o "
                "Marenlode de novo.");

  Dialog dialog;
  std::string zenity = find_executable("zenity");
  if (!zenity.empty() && display_available()) dialog = start_dialog(zenity);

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
    run_checked({absolute_path(sys_py), "-m", "venv", absolute_path(venv_dir)}, in_app,
                "Instale o módulo venv do Python 3 (no Debian e no Ubuntu, o pacote "
                "python3-venv) e abra o Marenlode de novo.");
    venv_present = true;
    run_tool({tool_py, "-m", "pip", "install", "--upgrade", "pip"}, in_app);
    run_checked(
        {tool_py, "-m", "pip", "install", "-r",
         absolute_path(path_join(app_dir, "requirements.txt"))},
        in_app,
        "Verifique a conexão com a internet e o espaço livre em disco e abra o Marenlode de novo.");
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
