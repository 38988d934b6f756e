// pip's output during the requirements installation: passed on to the
// launcher's standard output byte for byte, and read for the progress
// dialog's label. pip 24.1 and newer, asked for it, also print how far each
// download is, as lines that the label counts with and that are not passed
// on.
#ifndef MARENLODE_PIP_OUTPUT_H_
#define MARENLODE_PIP_OUTPUT_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "progress_dialog.h"

namespace marenlode {

// The dialog's label for one line of pip's output, or "" to leave the label
// as it is. package is the name of the last "Collecting" line, which names
// the download that follows.
std::string pip_progress_label(const std::string& line, std::string& package);

// Whether the output of "pip --version" names pip 24.1 or newer, which
// prints its download progress as lines when PIP_PROGRESS_BAR is "raw" (an
// older pip refuses the value and fails). False for anything unreadable.
bool pip_prints_progress_lines(const std::string& version_output);

// The counts of one whole line of pip's raw progress ("Progress CURRENT of
// TOTAL", maybe indented, TOTAL "?" or 0 when unknown, maybe " bytes"
// after), without its line feed. False when line has another form, or a
// count of more than 18 digits.
struct DownloadCounts {
  uint64_t current = 0;
  uint64_t total = 0;  // 0: unknown
};
bool parse_progress_line(const std::string& line, DownloadCounts& counts);

// The label for a download of name that has come as far as counts: "Baixando
// NAME: 45,2 de 180,3 MB" in the unit pip gives the total, or with the total
// unknown "Baixando NAME: 45,2 MB". The count is cut, not rounded up, so it
// never shows more than has come (a total that rounds up, 180,26 as 180,3,
// ends at "180,2 de 180,3").
std::string download_label(const std::string& name, const DownloadCounts& counts);

// pip's standard output as it comes, in pieces of any size: every byte goes
// to out, in order, but the progress lines when progress_lines says that
// pip was asked for them; say gets the label for each line that gives one.
// A progress line is one whole line of that form coming after a
// "Downloading" line or another progress line: the same text anywhere else
// (a package's build output, say) is passed on and moves no label. One
// whose counts go backwards, past the total, or change the total is held
// back like any other progress line, but moves no label.
class PipOutput {
 public:
  PipOutput(bool progress_lines, std::function<void(const char*, size_t)> out,
            std::function<void(const std::string&)> say);
  void feed(const char* data, size_t size);
  // The end of the output: what is held back goes on.
  void finish();

 private:
  void pass(const char* data, size_t size);
  void end_line(bool whole);
  void release_held();
  void progress_line_counts(const DownloadCounts& counts);

  static constexpr size_t kLineMax = 4096;
  static constexpr size_t kHeldMax = 128;
  const bool progress_lines_;
  std::function<void(const char*, size_t)> out_;
  std::function<void(const std::string&)> say_;
  std::string line_;     // the start of the line being passed on
  std::string package_;  // the last "Collecting" line's
  std::string held_;     // a line that may be a progress line, not yet passed on
  bool holding_ = false;
  bool line_start_ = true;    // the next byte starts a line
  bool downloading_ = false;  // the last whole line started a download or counted it
  std::string download_;      // what is being downloaded, for the label
  DownloadCounts counts_;     // the last counts shown
  bool counted_ = false;      // counts_ holds this download's
};

// How the requirements installation ended: its wait status, and the errno
// with which forwarding its output to the launcher's standard output lost
// data (EIO, ENOSPC, EDQUOT), 0 when none did.
struct Reported {
  int status;
  int output_lost;
};

// Runs argv (run_reading) with its standard output through a pipe to the
// launcher, which forwards it (PipOutput) and reads pip's progress from it;
// standard error stays inherited. progress_lines: pip was asked for its
// progress lines.
Reported run_reporting(const std::vector<std::string>& argv, const SpawnOptions& options,
                       Dialog& dialog, bool progress_lines);

// Whether the pip of the environment's interpreter py prints progress lines
// (pip_prints_progress_lines of one "py -m pip --version", run with options
// and its standard error to the null device). False when it cannot tell.
bool pip_reports_progress(const std::string& py, SpawnOptions options);

// env with PIP_PROGRESS_BAR set to "raw", in place of any there.
std::vector<std::string> with_progress_lines(const char* const* env);

}  // namespace marenlode

#endif  // MARENLODE_PIP_OUTPUT_H_
