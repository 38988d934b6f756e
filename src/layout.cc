#include "layout.h"

#include "util.h"

namespace marenlode {

Layout::Layout(const std::string& data_root)
    : app_dir(path_join(data_root, "app_v100")),
      stamp(path_join(app_dir, ".extracted_v100_2")),
      venv_dir(path_join(data_root, "runtime/.venv")),
      venv_py(venv_interpreter(venv_dir)) {}

std::string venv_interpreter(const std::string& venv_dir) {
  return path_join(venv_dir, "bin/python");
}

}  // namespace marenlode
