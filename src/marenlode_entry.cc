// The launcher's entry: finds the data directory, has the application
// unpacked, picks an interpreter (provisioning one when none is ready) and
// hands over to it (steps.h). Whatever fails ends the launcher here, with
// one line on standard error and, for a start from the menu, a dialog; the
// exit status tells which step it was.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>

#include "error_dialog.h"
#include "process.h"
#include "steps.h"

int main(int argc, char** argv) {
  using namespace marenlode;
  // The exit status tells which step failed; see docs/LAUNCHER.md.
  enum { kDataRoot = 70, kUnpack, kDiscovery, kProvision, kHandOver, kSignals };
  int status = kSignals;
  // Known once found: where a failure for want of space looks for a full disk.
  std::string data_root;
  try {
    const struct sigaction child_signal = default_child_signal();
    status = kDataRoot;
    data_root = _data_root();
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
    show_failure(e, data_root);
    return status;
  }
}
