/*
 * Builds the launcher's error messages and handles its paths. The fail_errno() forms end in a
 * thrown Error, with paths passed through quoted(). Path work rests on path_components(), which
 * path_join() uses to rebuild clean paths for absolute_path() and find_executable(). Apart from
 * the working directory, PATH and the file checks of the search, results depend on the arguments
 * alone.
 */
#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace marenlode {

// err is passed in because building the message can itself change errno; callers save it first.
void fail_errno(const std::string& what, int err) {
  throw Error(what + ": " + strerror(err), "", err);
}

void fail_errno(const char* what, const std::string& path, int err) {
  fail_errno(std::string(what) + " " + quoted(path), err);
}

static void append_escaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up, as in accented letters, are kept instead of comparing as
  // negative and being escaped.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f)
      out += static_cast<char>(c);
    else
      append_escaped(out, c);
  }
  return out + "\"";
}

std::string utf8_or_escaped(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = text[i];
    // 0 marks a byte that cannot start a character: a continuation byte, 0xc0 or 0xc1 (overlong
    // forms only), or anything above 0xf4.
    size_t size = lead < 0x80                    ? 1
                  : lead >= 0xc2 && lead <= 0xdf ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
    // The second byte's range keeps out overlong forms, the surrogates and
    // code points above U+10FFFF.
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    bool valid = size > 0 && i + size <= text.size();
    for (size_t k = 1; valid && k < size; ++k) {
      unsigned char c = text[i + k];
      valid = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xbf;
    }
    if (valid) {
      out.append(text, i, size);
      i += size;
    } else {
      // Only the lead byte is consumed, so the next one is judged afresh: 0xc3 followed by "A"
      // gives "\xc3A".
      append_escaped(out, lead);
      ++i;
    }
  }
  return out;
}

// Empty and "." components are dropped but ".." is kept, since resolving it by text could go wrong
// across links: "a//./../b/" gives "a", "..", "b".
std::vector<std::string> path_components(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    if (!component.empty() && component != ".") out.push_back(std::move(component));
    start = end + 1;
  }
  return out;
}

// Only base decides whether the result is absolute; a leading slash in rel is dropped, so "/a/"
// and "/b" give "/a/b".
std::string path_join(const std::string& base, const std::string& rel) {
  std::string out = !base.empty() && base[0] == '/' ? "/" : "";
  for (const std::string* text : {&base, &rel}) {
    for (const std::string& component : path_components(*text)) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += component;
    }
  }
  return out;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), free);
  if (!cwd) {
    int err = errno;
    fail_errno("não foi possível determinar o diretório de trabalho", ".", err);
  }
  return path_join(cwd.get(), path);
}

std::string find_executable(const std::string& name) {
  std::string search_path;
  if (const char* value = getenv("PATH")) {
    search_path = value;
    if (search_path.empty()) return "";
  } else {
    // With PATH unset, the system's default search path is used; the size returned includes the
    // terminating null.
    size_t size = confstr(_CS_PATH, nullptr, 0);
    std::vector<char> buffer(size);
    if (size == 0 || confstr(_CS_PATH, buffer.data(), size) == 0) return "";
    search_path = buffer.data();
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    // An empty PATH element yields the bare name, which is looked up in the working directory, so
    // the result can be relative.
    std::string candidate = path_join(search_path.substr(start, end - start), name);
    struct stat st;
    // Directories are ruled out because they can pass the X_OK test too; AT_EACCESS checks with
    // the effective ids, as execve() does.
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace marenlode
