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
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "dialog.h"
#include "files.h"
#include "hints.h"
#include "pip_output.h"
#include "process.h"
#include "progress_dialog.h"
#include "steps.h"
#include "util.h"

extern char** environ;

namespace marenlode {

namespace {

// How every tool of provisioning runs: in the application directory, and
// ended with the launcher. The provisioning lock is the launcher's own, so a
// tool that went on after it was killed would install beside the next
// start's tools.
SpawnOptions in_app_dir(const std::string& app_dir) {
  SpawnOptions options;
  options.dir = app_dir;
  options.end_with_launcher = true;
  return options;
}

// Whether argv, run quietly in dir, exits with 0.
bool quiet_run_succeeds(const std::vector<std::string>& argv, const std::string& dir) {
  SpawnOptions options = in_app_dir(dir);
  options.quiet = true;
  return exited_with_zero(run_tool(argv, options));
}

// Throws unless status, argv's wait status, is an exit with 0; in desktop
// mode the Error carries the hint that choose_hint, called only then, picks
// from what the run left behind.
void check_exit(const std::vector<std::string>& argv, int status,
                const std::function<Hint()>& choose_hint) {
  if (exited_with_zero(status)) return;
  // Only the error dialog of a start from the menu shows a hint, so only
  // there is the state looked at (a statvfs, one more run of a tool).
  throw Error("o comando " + describe_argv(argv) + " terminou com " + describe_wait_status(status),
              desktop_mode() ? hint_text(choose_hint()) : "");
}

// Runs argv to its end and throws unless it exited with status 0 (checked
// run), as check_exit does.
void run_checked(const std::vector<std::string>& argv, const SpawnOptions& options,
                 const std::function<Hint()>& choose_hint) {
  check_exit(argv, run_tool(argv, options), choose_hint);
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

// The import probe run on the environment's interpreter once its packages
// are installed; throws, naming its last line of standard error, when they
// do not load.
void probe_installed(const std::string& venv_py, const std::string& app_dir, bool& removal_helps) {
  SpawnOptions options = in_app_dir(app_dir);
  options.quiet = true;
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
  const std::string ending = describe_wait_status(status);
  // An interpreter that faults while it imports (SIGILL: a wheel built for
  // another processor; SIGSEGV: a broken extension) would fault the same
  // way in a new environment of the same wheels. A kill from outside (the
  // OOM killer, a session ending) says nothing of them.
  const int signo = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  const bool faulted = signo == SIGILL || signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE ||
                       signo == SIGABRT || signo == SIGSYS || signo == SIGTRAP;
  if (faulted) removal_helps = false;
  std::string last = last_error_line(tail);
  if (last.empty())
    throw Error("os componentes foram instalados, mas o teste " + describe_argv(argv) +
                    " terminou com " + ending,
                hint_text(faulted ? Hint::kComponentCrashed : Hint::kRemoveEnvironment));
  std::string library = faulted ? "" : missing_library(last);
  std::string hint = faulted           ? hint_text(Hint::kComponentCrashed)
                     : library.empty() ? hint_text(Hint::kRemoveEnvironment)
                                       : library_hint(library);
  // A library missing from the system is not mended by a new environment.
  if (!library.empty()) removal_helps = false;
  throw Error(
      "os componentes foram instalados, mas não podem ser carregados (o teste terminou com " +
          ending + "): " + quoted(last),
      hint);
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

  // Closed on every way out; below, explicitly, once the tools succeeded.
  Dialog dialog;
  std::string zenity = dialog_program();
  if (!zenity.empty()) dialog = Dialog::start(zenity);

  bool mention_environment = false;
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
    const SpawnOptions in_app = in_app_dir(app_dir);
    const bool venv_there = is_regular_file(venv_py);
    dialog.say(venv_there ? kRepairingText : kCreatingText);
    // Made again over an environment whose pip cannot start (a creation cut
    // short, a base interpreter upgraded or removed): the creation keeps
    // what is installed and adds the pip the installer steps need. Not over
    // one that works: venv would point its pyvenv.cfg at whatever python3
    // is first on PATH and keep bin/python pointing at the old one.
    if (!venv_there || !quiet_run_succeeds({tool_py, "-m", "pip", "--version"}, app_dir)) {
      remove_dangling_interpreters(path_join(venv_dir, "bin"));
      const std::string base_py = absolute_path(sys_py);
      run_checked({base_py, "-m", "venv", absolute_path(venv_dir)}, in_app, [&] {
        if (little_free_space(data_root)) return Hint::kFreeDiskSpace;
        try {
          if (!quiet_run_succeeds({base_py, "-c", "import ensurepip"}, app_dir))
            return Hint::kInstallVenv;
        } catch (const Error&) {
        }
        return Hint::kVenvOrDiskSpace;
      });
    }
    mention_environment = true;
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
      // pip tells how far each download is only when asked, and a pip
      // older than 24.1 fails on the question, so it is asked only of one
      // that says it is newer; what the self-upgrade installed counts.
      SpawnOptions reporting = in_app;
      const bool progress_lines = pip_reports_progress(tool_py, in_app);
      if (progress_lines) reporting.env = with_progress_lines(environ);
      dialog.say(kInstallingText);
      const Reported run = run_reporting(install, reporting, dialog, progress_lines);
      if (run.output_lost) {
        // The launcher's own output failed, not the environment: a full
        // disk is suspected only where the environment is.
        mention_environment = false;
        throw Error("não foi possível escrever a saída do pip na saída padrão: " +
                        std::string(strerror(run.output_lost)),
                    little_free_space(data_root) ? hint_text(Hint::kFreeDiskSpace) : "");
      }
      check_exit(install, run.status, install_hint);
      dialog.say(kCheckingText);
      probe_installed(venv_py, app_dir, removal_helps);
    } else {
      run_checked(install, in_app, install_hint);
    }
  } catch (const Error& error) {
    std::string text = error.what();
    if (mention_environment)
      text += "; o ambiente privado está em " + quoted(venv_dir) +
              (removal_helps ? " (remova-o para que seja criado de novo)" : "");
    throw Error(text, error.hint, error.err);
  }
  dialog.close();
  return venv_py;
}

}  // namespace marenlode
