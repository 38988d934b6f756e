// The hand-over: the launcher replaces itself with the interpreter running
// the application's main.py, in the application's environment.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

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

void hand_over(const std::string& py, const std::string& app_dir, int argc, char** argv,
               const struct sigaction& child_signal) {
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

}  // namespace marenlode
