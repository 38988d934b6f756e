// The names of everything that the launcher keeps under the data directory,
// spelled here once for all the steps.
#ifndef MARENLODE_LAYOUT_H_
#define MARENLODE_LAYOUT_H_

#include <string>

namespace marenlode {

// Every path that the launcher keeps under the data directory.
struct Layout {
  explicit Layout(const std::string& data_root);
  std::string app_dir;   // the unpacked application
  std::string stamp;     // in app_dir, once an unpacking has completed
  std::string venv_dir;  // the private environment
  std::string venv_py;   // its interpreter
};

// The interpreter of the virtual environment at venv_dir.
std::string venv_interpreter(const std::string& venv_dir);

}  // namespace marenlode

#endif  // MARENLODE_LAYOUT_H_
