// The launcher's entry: finds the data directory, has the application
// unpacked, picks an interpreter (provisioning one when none is ready) and
// replaces itself with that interpreter running the application's main.py.
// Whatever fails ends the launcher here, with one line on standard error
// and, for a start from the menu, a dialog.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "dialog_locale.h"
#include "steps.h"
#include "util.h"

extern char** environ;

namespace marenlode {

std::vector<std::string> application_environment(const char* const* env) {
  const char* orig = nullptr;
  for (const char* const* entry = env; *entry; ++entry) {
    if (strncmp(*entry, "LD_LIBRARY_PATH_ORIG=", 21) == 0) {
      orig = *entry + 21;
      break;
    }
  }
  std::vector<std::string> out;
  bool placed = false;
  for (const char* const* entry = env; *entry; ++entry) {
    // Every LD_LIBRARY_PATH goes, duplicates included: the dynamic loader
    // would otherwise read one the launcher never looked at.
    if (strncmp(*entry, "LD_LIBRARY_PATH=", 16) == 0) {
      if (orig && !placed) out.push_back(std::string("LD_LIBRARY_PATH=") + orig);
      placed = true;
      continue;
    }
    out.emplace_back(*entry);
  }
  if (orig && !placed) out.push_back(std::string("LD_LIBRARY_PATH=") + orig);
  return out;
}

}  // namespace marenlode

#ifndef MARENLODE_NO_MAIN
namespace marenlode {

[[noreturn]] static void hand_over(const std::string& py, const std::string& app_dir, int argc,
                                   char** argv, const struct sigaction& child_signal) {
  std::string script = path_join(app_dir, "main.py");
  std::vector<char*> args{const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::vector<std::string> env = application_environment(environ);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The application gets SIGCHLD as the launcher was given it.
  if (sigaction(SIGCHLD, &child_signal, nullptr) != 0) {
    int err = errno;
    fail_errno("sigaction(SIGCHLD)", err);
  }
  execve(py.c_str(), args.data(), envp.data());
  int err = errno;
  fail_errno("não foi possível executar o interpretador", py, err);
}

// A start from the menu has its standard error in the session's journal, or
// nowhere, so there the failure is shown in a dialog as well, until the user
// closes it. A dialog that cannot be shown changes nothing. zenity gets a
// locale in which it takes the UTF-8 text (dialog_locale.h).
static void show_failure(const std::string& message, const std::string& hint) {
  if (!desktop_mode()) return;
  std::string zenity = dialog_program();
  if (zenity.empty()) return;
  std::string text = dialog_text(capitalized(message));
  if (!hint.empty()) text += "\n" + hint;
  SpawnOptions options;
  options.quiet = true;
  options.env = dialog_environment(environ);
  try {
    wait_for(
        spawn({zenity, "--error", "--title=Marenlode", "--no-markup", "--text=" + text}, options));
  } catch (const std::exception&) {
  }
}

}  // namespace marenlode

int main(int argc, char** argv) {
  using namespace marenlode;
  // The exit status tells which step failed; see the README.
  enum { kDataRoot = 70, kUnpack, kDiscovery, kProvision, kHandOver, kSignals };
  int status = kSignals;
  try {
    const struct sigaction child_signal = default_child_signal();
    status = kDataRoot;
    std::string data_root = _data_root();
    status = kUnpack;
    std::string app_dir = _ensure_app_extracted(data_root);
    status = kDiscovery;
    std::optional<std::string> py = _find_ready_python(data_root);
    if (!py) {
      status = kProvision;
      py = _setup_runtime(data_root, app_dir);
    }
    status = kHandOver;
    hand_over(*py, app_dir, argc, argv, child_signal);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "marenlode: %s\n", strerror(ENOMEM));
    return status;
  } catch (const std::exception& e) {
    fprintf(stderr, "marenlode: %s\n", e.what());
    const Error* error = dynamic_cast<const Error*>(&e);
    show_failure(e.what(), error ? error->hint : "");
    return status;
  }
}
#endif
