#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

extern char** environ;

namespace marenlode {

// The previous action of signo, which is set to handler.
static struct sigaction set_signal(int signo, void (*handler)(int)) {
  struct sigaction before, now;
  memset(&now, 0, sizeof now);
  now.sa_handler = handler;
  sigemptyset(&now.sa_mask);
  if (sigaction(signo, &now, &before) != 0) {
    int err = errno;
    fail_errno("sigaction(" + std::to_string(signo) + ")", err);
  }
  return before;
}

struct sigaction default_child_signal() {
  return set_signal(SIGCHLD, SIG_DFL);
}

SignalIgnored::SignalIgnored(int signo) : signo_(signo), before_(set_signal(signo, SIG_IGN)) {}

// Putting back an action that sigaction() gave cannot fail.
SignalIgnored::~SignalIgnored() { sigaction(signo_, &before_, nullptr); }

namespace {

// The C library's own name lookup (sigabbrev_np) is newer than the oldest
// C library the launcher starts on.
const char* signal_name(int signo) {
  static const struct {
    int signo;
    const char* name;
  } names[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
      {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},
      {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGWINCH, "SIGWINCH"},   {SIGPOLL, "SIGPOLL"},     {SIGPWR, "SIGPWR"},
      {SIGSYS, "SIGSYS"},
  };
  for (const auto& entry : names) {
    if (entry.signo == signo) return entry.name;
  }
  return nullptr;
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "status de saída " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = signal_name(WTERMSIG(status));
    return "sinal " + (name ? std::string(name) : std::to_string(WTERMSIG(status)));
  }
  // waitpid() without WUNTRACED reports only these two.
  return "sinal " + std::to_string(WTERMSIG(status));
}

std::vector<std::string> environment_with(const char* const* env, const std::string& name,
                                          const std::string& value) {
  const std::string entry_start = name + "=";
  std::vector<std::string> out;
  for (const char* const* entry = env; *entry; ++entry) {
    if (strncmp(*entry, entry_start.c_str(), entry_start.size()) != 0) out.emplace_back(*entry);
  }
  out.push_back(entry_start + value);
  return out;
}

std::string describe_argv(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    out += quoted(arg);
  }
  return out;
}

namespace {

// The child of spawn(), on the parent's memory until execve: only
// async-signal-safe calls, and a failure is left in *failed_errno and
// *entered_dir for the parent, which vfork keeps waiting until then.
[[noreturn]] void exec_child(char* const* args, char* const* envp, const SpawnOptions& options,
                             pid_t parent, volatile int* failed_errno, volatile int* entered_dir) {
  if (options.end_with_launcher) {
    // A kernel that refuses the death signal leaves the tool as it always
    // was. A launcher already killed before the signal was set has left the
    // child to another parent: it ends here, and nobody waits for the news.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
  }
  if (options.dir.empty() || chdir(options.dir.c_str()) == 0) {
    *entered_dir = 1;
    // A launcher started with 0, 1 or 2 closed may hold a descriptor it
    // hands over there, where another copy would overwrite it: each such one
    // is moved above 2 first (the copy is close-on-exec like the original).
    int given[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    bool ready = true;
    for (int& fd : given) {
      if (ready && fd >= 0 && fd < 3) {
        fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ready = fd >= 0;
      }
    }
    if (ready && options.quiet) {
      int null = open("/dev/null", O_WRONLY);
      ready = null >= 0 && dup2(null, STDOUT_FILENO) >= 0 && dup2(null, STDERR_FILENO) >= 0 &&
              (null <= 2 || close(null) == 0);
    }
    for (int target = 0; target < 3; ++target) {
      if (ready && given[target] >= 0) ready = dup2(given[target], target) >= 0;
    }
    if (ready) execve(args[0], args, envp);
  }
  *failed_errno = errno;
  _exit(127);
}

}  // namespace

// vfork rather than posix_spawn: posix_spawn can set a child's working
// directory only from glibc 2.29 on (posix_spawn_file_actions_addchdir_np),
// and the launcher runs on older ones.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env_entries;
  if (options.env) {
    for (const std::string& entry : *options.env)
      env_entries.push_back(const_cast<char*>(entry.c_str()));
    env_entries.push_back(nullptr);
  }
  volatile int failed_errno = 0;
  volatile int entered_dir = 0;
  const pid_t parent = getpid();
  pid_t pid = vfork();
  if (pid == 0)
    exec_child(args.data(), options.env ? env_entries.data() : environ, options, parent,
               &failed_errno, &entered_dir);
  if (pid < 0) {
    int err = errno;
    fail_errno("não foi possível executar", argv[0], err);
  }
  if (failed_errno == 0) return pid;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (entered_dir == 0)
    fail_errno("não foi possível entrar no diretório", options.dir, failed_errno);
  fail_errno("não foi possível executar", argv[0], failed_errno);
}

int wait_for(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    int err = errno;
    if (err != EINTR) fail_errno("waitpid(" + std::to_string(pid) + ")", err);
  }
  return status;
}

int run_tool(const std::vector<std::string>& argv, const SpawnOptions& options) {
  return wait_for(spawn(argv, options));
}

bool exited_with_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

// Whether pid has ended, seen without collecting it, so that the one wait
// for it stays its owner's. An error says nothing of it.
bool has_ended(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  while (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid == pid;
}

}  // namespace

Child::~Child() {
  int status;
  while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

int Child::wait() {
  pid_t pid = pid_;
  pid_ = -1;
  return wait_for(pid);
}

int run_reading(const std::vector<std::string>& argv, SpawnOptions options, int stream,
                const std::function<void(const char*, size_t)>& take) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run_tool(argv, options);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  (stream == STDERR_FILENO ? options.stderr_fd : options.stdout_fd) = write_end.get();
  Child child(spawn(argv, options));
  Fd output(read_end.release());
  write_end = Fd();
#ifdef SYS_pidfd_open
  Fd ended_fd(static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0)));
#else
  Fd ended_fd;
#endif
  SignalIgnored pipe_signal(SIGPIPE);
  static char buffer[65536];
  bool ended = false;
  for (;;) {
    // Without a pidfd (a kernel before 5.3, or a seccomp profile that
    // refuses the call) each wait on the pipe is bounded, and the child's
    // end looked at in between, without collecting it.
    pollfd waits[2] = {{output.get(), POLLIN, 0}, {ended_fd.get(), POLLIN, 0}};
    const int kLookMs = 100;
    // The child may write and end while one poll looks, so only a poll made
    // once its end was known finds everything it wrote.
    const bool ended_before = ended;
    int ready = poll(waits, ended_fd.get() >= 0 ? 2 : 1,
                     ended                 ? 0
                     : ended_fd.get() >= 0 ? -1
                                           : kLookMs);
    if (ready < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (ended_fd.get() >= 0) {
        ended_fd = Fd();
        continue;
      }
      // The read alone ends when the pipe does.
      waits[0].revents = POLLIN;
    }
    if (!ended) ended = ended_fd.get() >= 0 ? waits[1].revents != 0 : has_ended(child.pid());
    // Once the child has ended, what is in the pipe is read, and nothing
    // more is waited for.
    if (waits[0].revents == 0) {
      if (ended_before) break;
      continue;
    }
    ssize_t got = read(output.get(), buffer, sizeof buffer);
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
    }
    if (got <= 0) break;
    take(buffer, static_cast<size_t>(got));
  }
  output = Fd();
  return child.wait();
}

}  // namespace marenlode
