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
  kRemoveEnvironment,   // installed packages do not load, for another reason
};

// The hint's line; empty for kNone.
std::string hint_text(Hint hint);

// Whether the file system of dir has so little left for the user, in bytes
// or in inodes, that a tool which failed writing there most likely ran out.
// A file system that cannot be asked answers no: this only chooses advice.
bool little_free_space(const std::string& dir);

}  // namespace marenlode

#endif  // MARENLODE_HINTS_H_
