// First-run provisioning: when no interpreter is ready, a private virtual
// environment is made in the data directory (or reused), its pip upgrades
// itself and installs the application's requirements. A pulsating dialog
// shows meanwhile when there is a display; it is closed, or killed, on every
// way out. In desktop mode the dialog's label follows the steps and pip's
// progress, and the environment is probed once more before it is handed
// over to.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

// The label before each step; none starts with a digit, which zenity would
// take for a percentage (and 100 for the end, with --auto-close).
const char kRepairingText[] = "Verificando e reparando a instalação do Marenlode...";
const char kCreatingText[] = "Criando o ambiente do Marenlode...";
const char kUpgradingText[] = "Atualizando o instalador de pacotes...";
const char kInstallingText[] = "Instalando os componentes; isso pode levar alguns minutos...";
const char kCheckingText[] = "Verificando os componentes instalados...";

struct Dialog {
  pid_t pid = -1;
  Fd input;             // the write end of the dialog's standard input
  bool labels = false;  // desktop mode: label lines are written to input

  // Sets the label. The pipe does not block, and a line shorter than
  // PIPE_BUF, as every label is (pip's names are cut to 80 bytes), goes
  // whole or not at all: a dialog that reads slowly loses a label, one that
  // has ended (EPIPE) gets no more, and neither stops the start.
  void say(const std::string& text) {
    if (!labels) return;
    std::string line = "#" + text + "\n";
    SignalIgnored pipe_signal(SIGPIPE);
    for (;;) {
      if (write(input.get(), line.data(), line.size()) >= 0) return;
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) labels = false;
      return;
    }
  }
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
  if (desktop_mode()) dialog.labels = fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0;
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
    if (got < 0) {
      int err = errno;
      if (err != EINTR) break;
    }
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
  return exited_with_zero(run_tool(argv, options));
}

// Removes the links called python* in bin_dir whose target is gone or
// loops, and nothing else: venv keeps what it finds, so an environment whose
// base interpreter was uninstalled would keep links that no creation can
// start.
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
    // A link loop is as unusable as a link to nothing, and venv would
    // fail on it the same way.
    int err = errno;
    if (err != ENOENT && err != ELOOP) continue;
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

// text cut to its first max bytes of those in allowed, so that nothing pip
// prints can reach the label as markup or as a line of its own.
std::string label_part(const std::string& text, const char* allowed, size_t max) {
  size_t end = 0;
  while (end < text.size() && end < max && strchr(allowed, text[end]) && text[end]) ++end;
  return text.substr(0, end);
}

const char kNameBytes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-";

// Where the launcher's own standard output goes while pip's passes through
// it. Bytes go on as they come and in order. A reader that has gone (EPIPE)
// or no standard output at all ends the forwarding and nothing else, as the
// plain pip would only lose its log; EIO, ENOSPC and EDQUOT on a file are
// kept and fail the start once pip has ended, since data was lost there.
struct Forward {
  int fd = STDOUT_FILENO;
  int lost = 0;  // the errno that lost data

  void write_out(const char* data, size_t size) {
    while (fd >= 0 && size > 0) {
      ssize_t n = write(fd, data, size);
      if (n >= 0) {
        data += n;
        size -= n;
        continue;
      }
      int err = errno;
      if (err == EAGAIN) {
        // Made non-blocking by another holder of the same open file: wait
        // until it takes more, as a blocking write would.
        pollfd out{fd, POLLOUT, 0};
        poll(&out, 1, -1);
      } else if (err != EINTR) {
        if (data_lost(err)) lost = err;
        fd = -1;
      }
    }
  }
};

// pip's output, line by line, turned into labels for the dialog.
class PipReader {
 public:
  explicit PipReader(Dialog& dialog) : dialog_(dialog) {}

  void feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      char c = data[i];
      if (c == '\n' || c == '\r') {
        end_line();
      } else if (line_.size() < kLineMax) {
        // Only the start of a line is read: the rest of a longer one is
        // forwarded but not kept.
        line_ += c;
      }
    }
  }

  void end_line() {
    std::string label = pip_progress_label(line_, package_);
    if (!label.empty()) dialog_.say(label);
    line_.clear();
  }

 private:
  static constexpr size_t kLineMax = 4096;
  Dialog& dialog_;
  std::string line_;
  std::string package_;
};

// Runs argv with its standard output through a pipe to the launcher, which
// forwards it and reads pip's progress from it; standard error stays
// inherited. Returns the wait status.
int run_reporting(const std::vector<std::string>& argv, const SpawnOptions& options,
                  Dialog& dialog) {
  Forward forward;
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) forward.fd = -1;
  PipReader reader(dialog);
  int status = run_reading(argv, options, STDOUT_FILENO, [&](const char* data, size_t size) {
    forward.write_out(data, size);
    reader.feed(data, size);
  });
  reader.end_line();
  if (forward.lost)
    fail_errno("não foi possível repassar a saída do pip para", "stdout", forward.lost);
  return status;
}

// The import probe run on the environment's interpreter once its packages
// are installed; throws, naming its last line of standard error, when they
// do not load.
void probe_installed(const std::string& venv_py, const std::string& app_dir, bool& removal_helps) {
  SpawnOptions options;
  options.quiet = true;
  options.dir = app_dir;
  std::vector<std::string> argv = import_probe(venv_py);
  // The last lines are what names the failure; a longer traceback is cut
  // at its start.
  const size_t kTail = 8192;
  std::string tail;
  int status = run_reading(argv, options, STDERR_FILENO, [&](const char* data, size_t size) {
    tail.append(data, size);
    if (tail.size() > 2 * kTail) tail.erase(0, tail.size() - kTail);
  });
  if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
  if (exited_with_zero(status)) return;
  std::string last = last_error_line(tail);
  if (last.empty())
    throw Error("os componentes foram instalados, mas o teste " + describe_argv(argv) +
                    " terminou com " + describe_wait_status(status),
                hint_text(Hint::kRemoveEnvironment));
  std::string library = missing_library(last);
  std::string hint = library.empty() ? hint_text(Hint::kRemoveEnvironment) : library_hint(library);
  // A library missing from the system is not mended by a new environment.
  removal_helps = library.empty();
  throw Error("os componentes foram instalados, mas não podem ser carregados: " + quoted(last),
              hint);
}

}  // namespace

std::string pip_progress_label(const std::string& line, std::string& package) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  std::string text = line.substr(start);
  auto after = [&](const char* prefix) -> const char* {
    size_t size = strlen(prefix);
    return text.compare(0, size, prefix) == 0 ? text.c_str() + size : nullptr;
  };
  if (const char* rest = after("Collecting ")) {
    std::string name = label_part(rest, kNameBytes, 80);
    if (name.empty()) return "";
    package = name;
    return "Obtendo " + name + "...";
  }
  if (const char* rest = after("Processing ")) {
    // A local file: its name up to the version.
    std::string file = rest;
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    std::string name = label_part(file.substr(0, file.find('-')), kNameBytes, 80);
    if (name.empty()) return "";
    package = name;
    return "Obtendo " + name + "...";
  }
  if (const char* rest = after("Downloading ")) {
    // FILE (SIZE), where FILE may be a whole address and SIZE is missing
    // when pip does not know it.
    std::string file = rest;
    std::string size;
    size_t open = file.rfind(" (");
    if (open != std::string::npos && file.back() == ')') {
      size = label_part(file.substr(open + 2), "0123456789.,kKMGTiBbytes ", 20);
      if (size.size() + open + 3 != file.size()) size.clear();
      file.erase(open);
    }
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    std::string name = package.empty() ? label_part(file, kNameBytes, 80) : package;
    if (name.empty()) return "";
    return "Baixando " + name + (size.empty() ? "" : " (" + size + ")") + "...";
  }
  if (after("Installing collected packages:"))
    return "Instalando os pacotes baixados; isso pode levar alguns minutos...";
  return "";
}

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
  bool removal_helps = true;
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
    dialog.say(is_regular_file(venv_py) ? kRepairingText : kCreatingText);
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
    dialog.say(kUpgradingText);
    run_tool({tool_py, "-m", "pip", "install", "--upgrade", "pip"}, in_app);
    const std::vector<std::string> install = {
        tool_py,   "-m", "pip",
        "install", "-r", absolute_path(path_join(app_dir, "requirements.txt"))};
    auto install_hint = [&] {
      return little_free_space(data_root) ? Hint::kFreeDiskSpace : Hint::kNetworkOrDiskSpace;
    };
    if (desktop_mode()) {
      // A start from the menu shows pip's progress, and does not hand over
      // to an environment whose packages installed but do not load: its
      // first import would end the application where nobody sees why.
      dialog.say(kInstallingText);
      check_exit(install, run_reporting(install, in_app, dialog), install_hint);
      dialog.say(kCheckingText);
      probe_installed(venv_py, app_dir, removal_helps);
    } else {
      run_checked(install, in_app, install_hint);
    }
  } catch (const Error& error) {
    std::string text = error.what();
    if (venv_present)
      text += "; o ambiente privado está em " + quoted(venv_dir) +
              (removal_helps ? " (remova-o para que seja criado de novo)" : "");
    failure = std::make_exception_ptr(Error(text, error.hint));
  } catch (...) {
    failure = std::current_exception();
  }
  close_dialog(dialog);
  if (failure) std::rethrow_exception(failure);
  return venv_py;
}

}  // namespace marenlode
