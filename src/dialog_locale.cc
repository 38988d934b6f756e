#include "dialog_locale.h"

#include <dirent.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace marenlode {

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
  std::vector<std::string> out;
  for (const char* const* entry = env; *entry; ++entry) {
    if (strncmp(*entry, "LC_ALL=", 7) != 0) out.emplace_back(*entry);
  }
  out.push_back("LC_ALL=" + *locale);
  return out;
}

}  // namespace marenlode
