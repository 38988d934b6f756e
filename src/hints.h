// What the user can do about a failure: the one line that the error dialog
// of a start from the menu shows under the message. Every such line is in the
// table of hints.cc; a failure names its row here, and a failed tool run gets
// the row that the state it left behind points to.
#ifndef MARENLODE_HINTS_H_
#define MARENLODE_HINTS_H_

#include <string>

namespace marenlode {

enum class Hint {
  kNone,                // nothing to do but read the message
  kInstallPython,       // no python3 or python on PATH
  kInstallVenv,         // the base interpreter has no venv module with its ensurepip
  kFreeDiskSpace,       // space or quota ran out
  kVenvOrDiskSpace,     // the environment creation failed, cause not seen
  kNetworkOrDiskSpace,  // the requirements installation failed, cause not seen
  kInstallLibrary,      // installed packages need a system library: PACKAGE in the text
  kInstallLibraryFile,  // the same, its package not known: LIBRARY, the file, in the text
  kRemoveEnvironment,   // installed packages do not load, for another reason
  kComponentCrashed,    // the interpreter faulted (SIGILL, SIGSEGV...) while importing them
};

// The hint's line; empty for kNone.
std::string hint_text(Hint hint);

// Whether the file system of dir has so little left for the user, in bytes
// or in inodes, that a tool which failed writing there most likely ran out.
// A file system that cannot be asked answers no: this only chooses advice.
bool little_free_space(const std::string& dir);

// The last line of text that holds more than blanks, without them.
std::string last_error_line(const std::string& text);

// The library file that the loader could not find, named in error_line
// ("...: libfoo.so.1: cannot open shared object file..."), or "" when the
// line says nothing of the kind or names no plain soname.
std::string missing_library(const std::string& error_line);

// The Debian package of the library soname, from the list of the GUI
// toolkit's system libraries (packaging/gui-libraries.txt), or "" when the
// list does not have it.
std::string library_package(const std::string& soname);

// The hint line for the missing library soname: install its package when
// the list knows it, else install the package that holds the file.
std::string library_hint(const std::string& soname);

}  // namespace marenlode

#endif  // MARENLODE_HINTS_H_
