#include "util.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "hints.h"

extern char** environ;

namespace marenlode {

void fail_errno(const std::string& what, int err) {
  throw Error(what + ": " + strerror(err),
              hint_text(err == ENOSPC || err == EDQUOT ? Hint::kFreeDiskSpace : Hint::kNone));
}

void fail_errno(const char* what, const std::string& path, int err) {
  fail_errno(std::string(what) + " " + quoted(path), err);
}

static void append_escaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f)
      out += static_cast<char>(c);
    else
      append_escaped(out, c);
  }
  return out + "\"";
}

std::string utf8_or_escaped(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = text[i];
    size_t size = lead < 0x80                    ? 1
                  : lead >= 0xc2 && lead <= 0xdf ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
    // The second byte's range keeps out overlong forms, the surrogates and
    // code points above U+10FFFF.
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    bool valid = size > 0 && i + size <= text.size();
    for (size_t k = 1; valid && k < size; ++k) {
      unsigned char c = text[i + k];
      valid = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xbf;
    }
    if (valid) {
      out.append(text, i, size);
      i += size;
    } else {
      append_escaped(out, lead);
      ++i;
    }
  }
  return out;
}

std::string dialog_text(const std::string& text) {
  const std::string shown = utf8_or_escaped(text);
  std::string out;
  size_t chars = 0;
  size_t run = 0;
  size_t i = 0;
  while (i < shown.size()) {
    // One unit: a \xHH escape (four characters) or one UTF-8 character,
    // whose continuation bytes are those of the form 10xxxxxx.
    size_t size = 1;
    size_t width = 1;
    auto hex = [&](size_t k) { return isxdigit(static_cast<unsigned char>(shown[k])) != 0; };
    if (shown.compare(i, 2, "\\x") == 0 && i + 4 <= shown.size() && hex(i + 2) && hex(i + 3)) {
      size = width = 4;
    } else {
      while (i + size < shown.size() && (shown[i + size] & 0xc0) == 0x80) ++size;
    }
    if (chars + width > kDialogChars) return out + "\u2026";
    if (shown[i] == ' ' || shown[i] == '\n' || shown[i] == '\t') {
      run = 0;
    } else {
      if (run + width > kDialogRun) {
        out += '\n';
        run = 0;
      }
      run += width;
    }
    out.append(shown, i, size);
    chars += width;
    i += size;
  }
  return out;
}

std::string capitalized(const std::string& text) {
  std::string out = text;
  unsigned char first = out.empty() ? 0 : out[0];
  unsigned char second = out.size() < 2 ? 0 : out[1];
  if (first >= 'a' && first <= 'z') {
    out[0] = static_cast<char>(first - 'a' + 'A');
  } else if (first == 0xc3 && second >= 0xa0 && second <= 0xbe && second != 0xb7) {
    // U+00E0 to U+00FE, but the division sign: the capital is 0x20 below.
    out[1] = static_cast<char>(second - 0x20);
  }
  return out;
}

std::vector<std::string> path_components(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    if (!component.empty() && component != ".") out.push_back(std::move(component));
    start = end + 1;
  }
  return out;
}

std::string path_join(const std::string& base, const std::string& rel) {
  std::string out = !base.empty() && base[0] == '/' ? "/" : "";
  for (const std::string* text : {&base, &rel}) {
    for (const std::string& component : path_components(*text)) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += component;
    }
  }
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
  fail_errno("não foi possível examinar", path, err);
}

const char* private_directory_problem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "é um link simbólico";
  if (!S_ISDIR(st.st_mode)) return "não é um diretório";
  if (st.st_uid != geteuid()) return "pertence a outro usuário";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "permite escrita ao grupo ou a outros";
  return nullptr;
}

static std::string parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  size_t parent_end = path.find_last_not_of('/', slash);
  return parent_end == std::string::npos ? "/" : path.substr(0, parent_end + 1);
}

void make_directories(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parent_of(path);
    if (!parent.empty()) make_directories(parent);
    if (mkdir(path.c_str(), 0777) == 0) return;
    err = errno;
  }
  // An existing directory, or a link to one, is what was asked for, also
  // when the file system refused the mkdir (a read-only mount says EROFS).
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (err == EEXIST) err = ENOTDIR;
  fail_errno("não foi possível criar o diretório", path, err);
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), free);
  if (!cwd) {
    int err = errno;
    fail_errno("não foi possível determinar o diretório de trabalho", ".", err);
  }
  return path_join(cwd.get(), path);
}

std::string find_executable(const std::string& name) {
  std::string search_path;
  if (const char* value = getenv("PATH")) {
    search_path = value;
    if (search_path.empty()) return "";
  } else {
    size_t size = confstr(_CS_PATH, nullptr, 0);
    std::vector<char> buffer(size);
    if (size == 0 || confstr(_CS_PATH, buffer.data(), size) == 0) return "";
    search_path = buffer.data();
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string candidate = path_join(search_path.substr(start, end - start), name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

bool desktop_mode() {
  const char* value = getenv("MARENLODE_DESKTOP");
  return value && strcmp(value, "1") == 0;
}

std::string dialog_program() {
  std::string zenity = find_executable("zenity");
  if (zenity.empty()) return "";
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  if ((x11 && *x11) || (desktop_mode() && wayland && *wayland)) return zenity;
  return "";
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void write_all(int fd, const void* data, size_t size, const std::string& path) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, next, size);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      fail_errno("não foi possível escrever", path, err);
    }
    next += n;
    size -= n;
  }
}

Fd create_regular_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat then refuses
  // anything that is not a regular file.
  Fd file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (file.get() < 0) {
    int err = errno;
    fail_errno("não foi possível criar", path, err);
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) {
    int err = errno;
    fail_errno("não foi possível examinar", path, err);
  }
  if (!S_ISREG(st.st_mode))
    throw Error("não foi possível criar " + quoted(path) + ": não é um arquivo comum");
  return file;
}

bool data_lost(int err) { return err == EIO || err == ENOSPC || err == EDQUOT; }

Fd lock_directory(const std::string& path) {
  // The lock only orders launchers; a directory that cannot be opened for it
  // (no read permission) or a file system without locks (ENOLCK on NFS
  // without lockd, EINVAL, EOPNOTSUPP) means going on unlocked, as a launcher
  // without locks would.
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (dir.get() >= 0 && flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return dir;
}

bool flush_to_disk(int fd, const std::string& path) {
  if (fsync(fd) == 0) return false;
  int err = errno;
  if (data_lost(err)) fail_errno("não foi possível gravar em disco", path, err);
  // A directory that cannot be flushed (EINVAL, or no descriptor at all)
  // needs nothing more, as careful databases hold; any other refusal is met
  // with sync(), which on Linux returns once everything is written.
  struct stat st;
  if (err == EBADF || (err == EINVAL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))) return false;
  sync();
  return true;
}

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

// A started child, waited for when the owner goes unless wait() collected
// it: a throw between the start and the wait leaves no zombie. Whatever the
// child reads from or writes to is closed first (declared after), so that
// it can end.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    int status;
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return pid_; }
  int wait() {
    pid_t pid = pid_;
    pid_ = -1;
    return wait_for(pid);
  }

 private:
  pid_t pid_;
};

}  // namespace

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

void run_checked(const std::vector<std::string>& argv, const SpawnOptions& options,
                 const std::function<Hint()>& choose_hint) {
  check_exit(argv, run_tool(argv, options), choose_hint);
}

void check_exit(const std::vector<std::string>& argv, int status,
                const std::function<Hint()>& choose_hint) {
  if (exited_with_zero(status)) return;
  // Only the error dialog of a start from the menu shows a hint, so only
  // there is the state looked at (a statvfs, one more run of a tool).
  throw Error("o comando " + describe_argv(argv) + " terminou com " + describe_wait_status(status),
              desktop_mode() ? hint_text(choose_hint()) : "");
}

}  // namespace marenlode
