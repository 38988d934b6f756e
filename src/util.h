// Helpers shared by the launch steps: paths, file tests, directory creation,
// executable search and child processes. Helpers never print; they throw
// Error, whose text already says what was attempted, on what, and why.
#ifndef MARENLODE_UTIL_H_
#define MARENLODE_UTIL_H_

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace marenlode {

// The launcher's one error type. main() prints what() and exits.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Error for a failed system call on path: `what "path": strerror(err)`.
[[noreturn]] void fail_errno(const std::string& what, const std::string& path, int err);

// "text" with the double quotes a message puts around paths and arguments.
std::string quoted(const std::string& text);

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

// Creates path and its missing parents (mode 0777 less umask). Succeeds when
// path is a directory afterwards, whatever mkdir() said; throws otherwise.
void make_directories(const std::string& path);

// The first entry of PATH (or the system's default path when PATH is unset)
// holding an executable non-directory called name, joined with name; an empty
// entry is the working directory. Empty string when none has it.
std::string find_executable(const std::string& name);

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

// An exclusive flock() on the directory at path, held until the Fd closes;
// waits for other holders. Throws when the directory cannot be opened.
Fd lock_directory(const std::string& path);

// How a child ended, for messages: "status de saída N" or "sinal SIGNAME".
std::string describe_wait_status(int status);

// The argument vector as a message shows it: each element quoted.
std::string describe_argv(const std::vector<std::string>& argv);

struct SpawnOptions {
  bool quiet = false;  // standard output and error to /dev/null
  int stdin_fd = -1;   // becomes the child's standard input when >= 0
};

// Starts argv[0] (no PATH search) with argv and the launcher's environment.
// Throws when the program cannot be started at all.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// Waits for pid and returns its wait status; throws when waitpid() fails.
int wait_for(pid_t pid);

// Runs argv to its end and returns the wait status (unchecked run).
int run_tool(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs argv to its end and throws unless it exited with status 0 (checked run).
void run_checked(const std::vector<std::string>& argv, const std::string& hint = "");

}  // namespace marenlode

#endif  // MARENLODE_UTIL_H_
