// pip's output during the requirements installation: passed on to the
// launcher's standard output byte for byte, and read for the progress
// dialog's label.
#ifndef MARENLODE_PIP_OUTPUT_H_
#define MARENLODE_PIP_OUTPUT_H_

#include <string>
#include <vector>

#include "progress_dialog.h"
#include "util.h"

namespace marenlode {

// The dialog's label for one line of pip's output, or "" to leave the label
// as it is. package is the name of the last "Collecting" line, which names
// the download that follows.
std::string pip_progress_label(const std::string& line, std::string& package);

// How the requirements installation ended: its wait status, and the errno
// with which forwarding its output to the launcher's standard output lost
// data (EIO, ENOSPC, EDQUOT), 0 when none did.
struct Reported {
  int status;
  int output_lost;
};

// Runs argv (run_reading) with its standard output through a pipe to the
// launcher, which forwards it and reads pip's progress from it; standard
// error stays inherited.
Reported run_reporting(const std::vector<std::string>& argv, const SpawnOptions& options,
                       Dialog& dialog);

}  // namespace marenlode

#endif  // MARENLODE_PIP_OUTPUT_H_
