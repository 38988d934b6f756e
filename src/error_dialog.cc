#include "error_dialog.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "dialog.h"
#include "hints.h"
#include "process.h"
#include "util.h"

extern char** environ;

namespace marenlode {

std::string dialog_text(const std::string& text) {
  const std::string shown = utf8_or_escaped(text);
  std::string out;
  size_t chars = 0;
  size_t run = 0;
  size_t i = 0;
  while (i < shown.size()) {
    // One unit: a \xHH escape (four characters) or one UTF-8 character,
    // whose continuation bytes are those of the form 10xxxxxx.
    size_t size = 1;
    size_t width = 1;
    auto hex = [&](size_t k) { return isxdigit(static_cast<unsigned char>(shown[k])) != 0; };
    if (shown.compare(i, 2, "\\x") == 0 && i + 4 <= shown.size() && hex(i + 2) && hex(i + 3)) {
      size = width = 4;
    } else {
      while (i + size < shown.size() && (shown[i + size] & 0xc0) == 0x80) ++size;
    }
    if (chars + width > kDialogChars) return out + "\u2026";
    if (shown[i] == ' ' || shown[i] == '\n' || shown[i] == '\t') {
      run = 0;
    } else {
      if (run + width > kDialogRun) {
        out += '\n';
        run = 0;
      }
      run += width;
    }
    out.append(shown, i, size);
    chars += width;
    i += size;
  }
  return out;
}

std::string capitalized(const std::string& text) {
  std::string out = text;
  unsigned char first = out.empty() ? 0 : out[0];
  unsigned char second = out.size() < 2 ? 0 : out[1];
  if (first >= 'a' && first <= 'z') {
    out[0] = static_cast<char>(first - 'a' + 'A');
  } else if (first == 0xc3 && second >= 0xa0 && second <= 0xbe && second != 0xb7) {
    // U+00E0 to U+00FE, but the division sign: the capital is 0x20 below.
    out[1] = static_cast<char>(second - 0x20);
  }
  return out;
}

namespace {

// Each question sets a category and puts it back to C at once: the
// launcher's own messages stay untranslated. (newlocale would ask without a
// change, but glibc's leaks what it reads from LOCPATH.)

// Whether the session's locale, as the C library reads it from LC_ALL, the
// categories' variables and LANG, can be set as a whole and is UTF-8.
bool session_locale_serves() {
  bool serves = setlocale(LC_ALL, "") && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  setlocale(LC_ALL, "C");
  return serves;
}

// The name under which LC_CTYPE takes name ("" for the session's) when the
// system has that locale and it is UTF-8; empty otherwise.
std::string utf8_locale(const char* name) {
  const char* set = setlocale(LC_CTYPE, name);
  std::string found = set && strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? set : "";
  setlocale(LC_CTYPE, "C");
  return found;
}

// The first UTF-8 locale, by name, compiled into a directory where the C
// library looks: those of LOCPATH, then the system's. A locale that only
// the system's archive holds is not found here; the session's own was
// tried before.
std::string compiled_utf8_locale() {
  std::vector<std::string> dirs;
  const char* locpath = getenv("LOCPATH");
  for (const char* at = locpath ? locpath : ""; *at;) {
    const char* end = strchrnul(at, ':');
    if (end > at) dirs.emplace_back(at, end);
    at = *end ? end + 1 : end;
  }
  dirs.emplace_back("/usr/lib/locale");
  for (const std::string& dir : dirs) {
    // A directory that cannot be read has no locale to offer.
    DIR* listing = opendir(dir.c_str());
    if (!listing) continue;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string found = utf8_locale(name.c_str());
      if (!found.empty()) return found;
    }
  }
  return "";
}

}  // namespace

std::optional<std::string> dialog_locale() {
  if (session_locale_serves()) return std::nullopt;
  // C.UTF-8 is there whatever was installed, except where the C library is
  // older than its coming (RHEL 7).
  for (const char* name : {"C.UTF-8", ""}) {
    std::string found = utf8_locale(name);
    if (!found.empty()) return found;
  }
  // A system of that age keeps its locales in one archive, which no
  // directory lists: the locales the session names for other categories,
  // then the one that such systems install with their C library.
  for (const char* variable :
       {"LANG", "LC_MESSAGES", "LC_TIME", "LC_NUMERIC", "LC_COLLATE", "LC_MONETARY"}) {
    const char* value = getenv(variable);
    if (!value || !*value) continue;
    std::string found = utf8_locale(value);
    if (!found.empty()) return found;
  }
  std::string found = utf8_locale("en_US.UTF-8");
  if (found.empty()) found = compiled_utf8_locale();
  return found.empty() ? "C.UTF-8" : found;
}

std::optional<std::vector<std::string>> dialog_environment(const char* const* env) {
  std::optional<std::string> locale = dialog_locale();
  if (!locale) return std::nullopt;
  return environment_with(env, "LC_ALL", *locale);
}

namespace {

// The hint line under failure's message. A failed call whose errno says
// that space or quota ran out gets the one to free disk space: for space,
// only where the data directory has little left (a full standard output is
// no full disk); a quota, which the file system's counts do not show, is
// the user's wherever the write went.
std::string failure_hint(const std::exception& failure, const std::string& data_root) {
  const Error* error = dynamic_cast<const Error*>(&failure);
  if (!error) return "";
  if (!error->hint.empty()) return error->hint;
  const bool full = error->err == EDQUOT ||
                    (error->err == ENOSPC && !data_root.empty() && little_free_space(data_root));
  return full ? hint_text(Hint::kFreeDiskSpace) : "";
}

}  // namespace

// A start from the menu has its standard error in the session's journal, or
// nowhere, so there the failure is shown in a dialog as well, until the user
// closes it. zenity gets a locale in which it takes the UTF-8 text.
void show_failure(const std::exception& failure, const std::string& data_root) {
  if (!desktop_mode()) return;
  std::string zenity = dialog_program();
  if (zenity.empty()) return;
  std::string text = dialog_text(capitalized(failure.what()));
  std::string hint = failure_hint(failure, data_root);
  if (!hint.empty()) text += "\n" + hint;
  SpawnOptions options;
  options.quiet = true;
  options.env = dialog_environment(environ);
  try {
    wait_for(
        spawn({zenity, "--error", "--title=Marenlode", "--no-markup", "--text=" + text}, options));
  } catch (const std::exception&) {
  }
}

}  // namespace marenlode
