// The launcher's child processes: starting them, waiting for them, reading
// one's output stream, describing how one ended, and the signal
// dispositions around them.
#ifndef MARENLODE_PROCESS_H_
#define MARENLODE_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace marenlode {

// signo ignored while the object lives; the action before is put back after.
class SignalIgnored {
 public:
  explicit SignalIgnored(int signo);
  ~SignalIgnored();
  SignalIgnored(const SignalIgnored&) = delete;
  SignalIgnored& operator=(const SignalIgnored&) = delete;

 private:
  int signo_;
  struct sigaction before_;
};

// Sets SIGCHLD to its default action and returns the action the launcher
// was started with. A parent that ignores SIGCHLD (some daemons and script
// wrappers do, and execve keeps it) has the kernel reap every child at once,
// so waitpid() would never see the launcher's tools end.
struct sigaction default_child_signal();

// How a child ended, for messages: "status de saída N" or "sinal SIGNAME".
std::string describe_wait_status(int status);

// The argument vector as a message shows it: each element quoted.
std::string describe_argv(const std::vector<std::string>& argv);

// A child's environment: env with name set to value, in place of any
// entries of name there.
std::vector<std::string> environment_with(const char* const* env, const std::string& name,
                                          const std::string& value);

struct SpawnOptions {
  bool quiet = false;  // standard output and error to /dev/null
  int stdin_fd = -1;   // becomes the child's standard input when >= 0
  int stdout_fd = -1;  // becomes the child's standard output when >= 0, quiet or not
  int stderr_fd = -1;  // becomes the child's standard error when >= 0, quiet or not
  std::string dir;     // the child's working directory, when not empty
  // Killed (SIGKILL) when the launcher ends first, so that nothing it
  // started goes on writing where the next start's tools will work. The
  // signal follows the thread that started the child: the launcher's one.
  bool end_with_launcher = false;
  // The child's environment, "NAME=value" entries; the launcher's when unset.
  std::optional<std::vector<std::string>> env;
};

// Starts argv[0] (no PATH search) with argv and options.env.
// Throws when the program cannot be started at all, or cannot enter
// options.dir.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// Waits for pid and returns its wait status; throws when waitpid() fails.
int wait_for(pid_t pid);

// Runs argv to its end and returns the wait status (unchecked run).
int run_tool(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Whether status, a wait status, is an exit with 0.
bool exited_with_zero(int status);

// A started child, waited for when the owner goes unless wait() collected
// it: a throw between the start and the wait leaves no zombie. Whatever the
// child reads from or writes to is closed first (declared after), so that
// it can end.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  pid_t pid() const { return pid_; }
  // The wait status; throws when waitpid() fails.
  int wait();

 private:
  pid_t pid_;
};

// Runs argv to its end with its standard output (stream STDOUT_FILENO) or
// standard error (STDERR_FILENO) into a pipe, and hands every byte read
// from it to take, in order; returns the wait status. The read ends when
// the child has ended and the pipe holds nothing more, so that a process
// the child left behind holding the pipe does not hold the run: the child's
// end is seen by its pidfd where the kernel gives one, else by looking
// between bounded waits on the pipe. SIGPIPE is ignored while the pipe is read (from just
// after the start, so the child gets it as the launcher was given it): a
// write of take to a reader that has gone fails with EPIPE. The child is
// waited for on every way out, a throw of take included. Without a pipe
// (pipe2 failing) the child runs with options as they are.
int run_reading(const std::vector<std::string>& argv, SpawnOptions options, int stream,
                const std::function<void(const char*, size_t)>& take);

}  // namespace marenlode

#endif  // MARENLODE_PROCESS_H_
