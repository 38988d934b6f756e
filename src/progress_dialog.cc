/*
 * Runs zenity as a child that takes label lines from a pipe and closes when that pipe ends.
 * start() keeps the write end and the pid, and say() writes through it. close() and the destructor
 * both go through ends(), which closes the pipe and waits up to 2 seconds; SIGKILL follows if that
 * fails. A pid_ of -1 means no dialog is held.
 */
#include "progress_dialog.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "dialog.h"
#include "process.h"

namespace marenlode {

void Dialog::say(const std::string& text) {
  if (!labels_) return;
  std::string line = "#" + text + "\n";
  // With its default action, SIGPIPE from a write to an ended dialog would end the launcher;
  // ignored, it leaves an EPIPE that turns labels off.
  SignalIgnored pipe_signal(SIGPIPE);
  for (;;) {
    if (write(input_.get(), line.data(), line.size()) >= 0) return;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) labels_ = false;
    return;
  }
}

Dialog Dialog::start(const std::string& zenity) {
  int fds[2];
  // O_CLOEXEC keeps the write end out of executed children; a copy there would hide the end of
  // input from zenity.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    fail_errno("não foi possível criar o pipe para", zenity, err);
  }
  Fd read_end(fds[0]);
  Dialog dialog;
  dialog.input_ = Fd(fds[1]);
  SpawnOptions options;
  options.quiet = true;
  options.stdin_fd = read_end.get();
  // The two pipe ends have separate status flags, so zenity's reads still block.
  if (desktop_mode()) dialog.labels_ = fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0;
  dialog.pid_ =
      spawn({zenity, "--progress", "--pulsate", "--no-cancel", "--auto-close", "--title=Marenlode",
             "--text=Preparando o Marenlode pela primeira vez...\n"
             "Isso ocorre apenas na primeira abertura."},
            options);
  return dialog;
}

namespace {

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
  // Blocked before the first waitpid(), so a child ending between that check and sigtimedwait()
  // leaves the signal pending and the wait returns at once.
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

}  // namespace

Dialog::Dialog(Dialog&& other) noexcept
    : pid_(other.pid_), input_(std::move(other.input_)), labels_(other.labels_) {
  other.pid_ = -1;
}

Dialog& Dialog::operator=(Dialog&& other) noexcept {
  if (this != &other) {
    // The dialog held so far must end before its pid and pipe are overwritten.
    end_quietly();
    pid_ = other.pid_;
    other.pid_ = -1;
    input_ = std::move(other.input_);
    labels_ = other.labels_;
  }
  return *this;
}

Dialog::~Dialog() { end_quietly(); }

void Dialog::end_quietly() noexcept {
  const pid_t pid = pid_;
  if (pid >= 0 && !ends()) kill(pid, SIGKILL);
}

bool Dialog::ends() noexcept {
  const pid_t pid = pid_;
  // Cleared first, so the destructor that runs after close() throws does not signal the pid again.
  pid_ = -1;
  return ::close(input_.release()) == 0 && wait_with_timeout(pid, 2000);
}

void Dialog::close() {
  const pid_t pid = pid_;
  if (pid < 0) return;
  if (!ends() && kill(pid, SIGKILL) != 0) {
    int err = errno;
    fail_errno("não foi possível encerrar a janela de progresso (pid " + std::to_string(pid) + ")",
               err);
  }
}

}  // namespace marenlode
