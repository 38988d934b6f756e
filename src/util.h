// What every room of the launcher shares: the one error type and its
// helpers, quoting and escaping for messages, paths, and the search of PATH.
// Files and directories are in files.h, child processes in process.h.
// Helpers never print; they throw Error, whose text already says what was
// attempted, on what, and why.
#ifndef MARENLODE_UTIL_H_
#define MARENLODE_UTIL_H_

#include <stdexcept>
#include <string>
#include <vector>

namespace marenlode {

// The launcher's one error type. main() prints what() and exits.
struct Error : std::runtime_error {
  explicit Error(const std::string& what, std::string hint = "", int err = 0)
      : std::runtime_error(what), hint(std::move(hint)), err(err) {}
  // What the user can do about the failure, one line for the error dialog
  // of a start from the menu; empty when there is nothing to do but read it.
  std::string hint;
  // The errno of the failed system call that the text names, 0 when none
  // does: where hints are shown, a full disk is told from it and the data
  // directory's free space.
  int err;
};

// Error for a failed system call: `what: strerror(err)`, err kept beside
// the text; every errno of the launcher's own calls reaches a message
// through here. The caller saves errno on the first line of its failure
// path and passes that.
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

// The components of text split at "/", without empty and "." ones; ".."
// components are kept.
std::vector<std::string> path_components(const std::string& text);

// base and rel joined with single "/"; empty and "." components dropped, ".."
// kept. The result is absolute exactly when base is.
std::string path_join(const std::string& base, const std::string& rel);

// path made absolute: the working directory joined with it when it is
// relative. Links are not resolved and ".." stays, so the kernel finds the
// same file through it. Throws when the working directory is unknown.
std::string absolute_path(const std::string& path);

// The first entry of PATH (or the system's default path when PATH is unset)
// holding an executable non-directory called name, joined with name; an empty
// entry is the working directory. Empty string when none has it.
std::string find_executable(const std::string& name);

}  // namespace marenlode

#endif  // MARENLODE_UTIL_H_
