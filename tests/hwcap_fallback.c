// Preloaded into the arm64 launcher under qemu-user: answers
// getauxval(AT_HWCAP) with the bits of Advanced SIMD, PMULL and the CRC
// extension cleared, so that ISA-L's dispatchers, which read those bits,
// choose its portable kernels; qemu cannot be told to leave the
// instructions out of the processor it emulates. Each such question is
// written to the file MARENLODE_HWCAP_LOG names, so that a test can tell
// that the launcher really asked. The C library's own choices come from the
// dynamic linker's copy of the bits and stay as they are.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

extern unsigned long __getauxval(unsigned long type);

static int log_fd = -1;

__attribute__((constructor)) static void start(void) {
  const char* log = getenv("MARENLODE_HWCAP_LOG");
  if (log) log_fd = open(log, O_WRONLY | O_APPEND | O_CLOEXEC);
  // What the launcher starts is an x86-64 program, which could not load
  // this library: neither setting reaches it.
  unsetenv("LD_PRELOAD");
  unsetenv("MARENLODE_HWCAP_LOG");
}

unsigned long getauxval(unsigned long type) {
  unsigned long value = __getauxval(type);
  if (type != AT_HWCAP) return value;
  if (log_fd >= 0) {
    static const char line[] = "AT_HWCAP\n";
    if (write(log_fd, line, sizeof line - 1) < 0) {
      // The count is only read as "at least one"; a lost line loses nothing.
    }
  }
  return value & ~(unsigned long)(HWCAP_ASIMD | HWCAP_PMULL | HWCAP_CRC32);
}
