// The steps of the launch sequence, in the order main() calls them.
#ifndef MARENLODE_STEPS_H_
#define MARENLODE_STEPS_H_

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "layout.h"

namespace marenlode {

// The names under which the system's interpreter is looked for on PATH, in
// this order, by discovery and by provisioning.
inline constexpr const char* kSystemPythonNames[] = {"python3", "python"};

// The data directory, created: $XDG_DATA_HOME/Marenlode or
// ~/.local/share/Marenlode, else a private directory in the temporary
// directory.
std::string _data_root();

// The application directory, unpacked from the bundle unless its stamp says
// so.
std::string _ensure_app_extracted(const std::string& data_root);

// The import probe's argument vector for the interpreter py, to be run in
// the application directory: it exits with 0 exactly when the application's
// key packages import.
std::vector<std::string> import_probe(const std::string& py);

// The first of the candidate interpreters, in their order, that passes the
// import probe.
std::optional<std::string> _find_ready_python(const std::string& data_root);

// Creates or reuses the private environment, installs the requirements into
// it and returns its interpreter.
std::string _setup_runtime(const std::string& data_root, const std::string& app_dir);

// The application's environment: env with LD_LIBRARY_PATH restored from
// LD_LIBRARY_PATH_ORIG when that is present, else without LD_LIBRARY_PATH.
std::vector<std::string> application_environment(const char* const* env);

// Replaces the launcher with the interpreter py running app_dir's main.py
// with the launcher's arguments after argv[0], in the application's
// environment, SIGCHLD set back to child_signal; throws when it cannot.
[[noreturn]] void hand_over(const std::string& py, const std::string& app_dir, int argc,
                            char** argv, const struct sigaction& child_signal);

}  // namespace marenlode

#endif  // MARENLODE_STEPS_H_
