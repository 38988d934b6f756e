// Helpers shared by the launch steps: paths, file tests, directory creation,
// executable search and child processes. Helpers never print; they throw
// Error, whose text already says what was attempted, on what, and why.
#ifndef MARENLODE_UTIL_H_
#define MARENLODE_UTIL_H_

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hints.h"

namespace marenlode {

// The launcher's one error type. main() prints what() and exits.
struct Error : std::runtime_error {
  explicit Error(const std::string& what, std::string hint = "")
      : std::runtime_error(what), hint(std::move(hint)) {}
  // What the user can do about the failure, one line for the error dialog
  // of a start from the menu; empty when there is nothing to do but read it.
  std::string hint;
};

// Error for a failed system call: `what: strerror(err)`, with the hint to
// free disk space when err says that space or quota ran out; every errno of
// the launcher's own calls reaches a message through here. The caller saves
// errno on the first line of its failure path and passes that.
[[noreturn]] void fail_errno(const std::string& what, int err);

// The same for a call on path: `what "path": strerror(err)`.
[[noreturn]] void fail_errno(const char* what, const std::string& path, int err);

// "text" with the double quotes a message puts around paths and arguments;
// control bytes, NUL included, are shown as \xHH so that the whole text
// reaches the terminal.
std::string quoted(const std::string& text);

// text with each byte that is not part of valid UTF-8 shown as \xHH, as
// quoted() shows control bytes: zenity refuses a text that is not UTF-8.
std::string utf8_or_escaped(const std::string& text);

// text as the error dialog shows it: valid UTF-8 (utf8_or_escaped), cut
// after kDialogChars characters with an ellipsis, and a line break put into
// every run of more than kDialogRun characters without a blank, so that the
// window fits a small screen. Neither a character nor a \xHH escape is cut.
// The whole text goes to standard error; this is only what is shown.
inline constexpr size_t kDialogChars = 400;
inline constexpr size_t kDialogRun = 40;
std::string dialog_text(const std::string& text);

// text with its first letter a capital, as a window's sentence starts (a
// message on standard error continues the program's name and stays as it
// is): a-z, and the accented small letters of Latin-1 in UTF-8.
std::string capitalized(const std::string& text);

// The components of text split at "/", without empty and "." ones; ".."
// components are kept.
std::vector<std::string> path_components(const std::string& text);

// base and rel joined with single "/"; empty and "." components dropped, ".."
// kept. The result is absolute exactly when base is.
std::string path_join(const std::string& base, const std::string& rel);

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

// path made absolute: the working directory joined with it when it is
// relative. Links are not resolved and ".." stays, so the kernel finds the
// same file through it. Throws when the working directory is unknown.
std::string absolute_path(const std::string& path);

// The first entry of PATH (or the system's default path when PATH is unset)
// holding an executable non-directory called name, joined with name; an empty
// entry is the working directory. Empty string when none has it.
std::string find_executable(const std::string& name);

// Whether the launcher was started from a desktop entry, which sets
// MARENLODE_DESKTOP to "1": only then is a failure shown in a dialog as well,
// and a Wayland display alone enough for the progress dialog.
bool desktop_mode();

// The dialog program when a dialog can be shown: zenity found on PATH, and
// DISPLAY not empty or, in desktop mode, WAYLAND_DISPLAY not empty (zenity
// runs natively there). Empty otherwise.
std::string dialog_program();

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

// Throws unless status, argv's wait status, is an exit with 0; in desktop
// mode the Error carries the hint that choose_hint, called only then, picks
// from what the run left behind.
void check_exit(const std::vector<std::string>& argv, int status,
                const std::function<Hint()>& choose_hint);

// Runs argv to its end and throws unless it exited with status 0 (checked
// run), as check_exit does.
void run_checked(const std::vector<std::string>& argv, const SpawnOptions& options,
                 const std::function<Hint()>& choose_hint);

}  // namespace marenlode

#endif  // MARENLODE_UTIL_H_
