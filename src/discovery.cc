// Interpreter discovery: the first of the candidates, in their order, that can already import
// the application's key packages, judged by the import probe's exit status.
// Nothing is remembered between starts and nothing is written.
//
// Python puts the working directory first on the import path for -c, so the
// probe runs in the application directory: what the launcher's working
// directory holds never runs as the probe, and the probe sees the import path
// that main.py, run as a script, will have (its own directory first).
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "process.h"
#include "steps.h"
#include "util.h"

namespace marenlode {

std::vector<std::string> import_probe(const std::string& py) {
  // A relative path would be taken from the application directory there,
  // and Python finds its prefix and pyvenv.cfg from argv[0], so the probe
  // gets the absolute form of the same path; the hand-over keeps the text.
  return {absolute_path(py), "-c", "import PySide6, faster_whisper, av, ctranslate2"};
}

// The fixed candidate lives in a world-writable place: only a directory of
// the user's own that nobody else may write is trusted to hold it.
static bool fixed_venv_is_trusted(const char* dir) {
  struct stat st;
  return lstat(dir, &st) == 0 && !private_directory_problem(st);
}

std::optional<std::string> _find_ready_python(const std::string& data_root) {
  static const char kFixedVenvDir[] = "/tmp/marenlode-venv";
  const Layout layout(data_root);
  // In this order: the private environment (what provisioning made), the
  // fixed environment, then the system's python3 and python. Both searches
  // are made before any candidate is examined.
  const struct {
    std::string py;
    const char* private_dir;  // that must be trusted before py is looked at
  } candidates[] = {
      {layout.venv_py, nullptr},
      {venv_interpreter(kFixedVenvDir), kFixedVenvDir},
      {find_executable(kSystemPythonNames[0]), nullptr},
      {find_executable(kSystemPythonNames[1]), nullptr},
  };
  for (const auto& candidate : candidates) {
    const std::string& py = candidate.py;
    if (py.empty()) continue;
    if (candidate.private_dir && !fixed_venv_is_trusted(candidate.private_dir)) continue;
    if (!is_regular_file(py)) continue;
    SpawnOptions probe;
    probe.quiet = true;
    probe.dir = layout.app_dir;
    if (exited_with_zero(run_tool(import_probe(py), probe))) return py;
  }
  return std::nullopt;
}

}  // namespace marenlode
