// The data directory: created under XDG_DATA_HOME (or ~/.local/share),
// else privately in the temporary directory.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "steps.h"
#include "util.h"

namespace marenlode {

static std::string home_directory() {
  if (const char* home = getenv("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "~";
}

// The lexically normalised absolute form of path.
static std::string absolute_normalised(const std::string& path, const std::string& cwd) {
  std::vector<std::string> parts;
  for (std::string& part : path_components(path[0] == '/' ? path : cwd + "/" + path)) {
    if (part != "..")
      parts.push_back(std::move(part));
    else if (!parts.empty())
      parts.pop_back();
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Whether a file can be created and written in dir; returns the error
// otherwise. The file is removed at once, before anything is written.
static int usable_directory_error(const std::string& dir) {
  std::string name = path_join(dir, ".marenlode-XXXXXX");
  Fd file(mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) return errno;
  unlink(name.c_str());
  return write(file.get(), "", 1) == 1 ? 0 : errno;
}

static std::string temporary_directory() {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = getenv(name);
    if (value && *value) candidates.emplace_back(value);
  }
  candidates.insert(candidates.end(), {"/tmp", "/var/tmp", "/usr/tmp", "."});
  char cwd_buffer[4096];
  std::string cwd = getcwd(cwd_buffer, sizeof cwd_buffer) ? cwd_buffer : "";
  std::string last_path;
  int last_err = 0;
  for (const std::string& candidate : candidates) {
    if (candidate[0] != '/' && cwd.empty()) continue;
    std::string dir = absolute_normalised(candidate, cwd);
    int err = usable_directory_error(dir);
    if (err == 0) return dir;
    last_path = dir;
    last_err = err;
  }
  fail_errno("nenhum diretório temporário utilizável; o último tentado foi", last_path, last_err);
}

static std::string fallback_data_root() {
  std::string fallback = path_join(temporary_directory(), "Marenlode");
  struct stat st;
  if (lstat(fallback.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) fail_errno("não foi possível examinar", fallback, err);
    // The temporary directory exists, so only the last component is missing.
    if (mkdir(fallback.c_str(), 0700) != 0) {
      err = errno;
      if (err != EEXIST) fail_errno("não foi possível criar o diretório", fallback, err);
    }
    if (lstat(fallback.c_str(), &st) != 0) {
      err = errno;
      fail_errno("não foi possível examinar", fallback, err);
    }
  }
  if (const char* problem = private_directory_problem(st))
    throw Error("o diretório de dados alternativo " + quoted(fallback) + " " + problem);
  return fallback;
}

std::string _data_root() {
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    base = xdg;
  } else {
    std::string home = home_directory();
    while (!home.empty() && home.back() == '/') home.pop_back();
    base = home + "/.local/share";
  }
  std::string data_root = path_join(base, "Marenlode");
  try {
    make_directories(data_root);
    return data_root;
  } catch (const Error&) {
    // Whatever stopped the usual place, the private fallback is next.
  }
  return fallback_data_root();
}

}  // namespace marenlode
