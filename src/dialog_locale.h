// The locale of a dialog whose text zenity takes as an argument. zenity sets
// the session's locale as a whole and falls back to C where that fails (one
// category names a locale that the system does not have: LANG or LC_TIME
// forwarded by ssh, a desktop's "Formats" setting); in C, or in a character
// set other than UTF-8, it refuses UTF-8 text and shows no window at all.
// The progress dialog needs none of this: its text is ASCII and its labels,
// read from its input, show in any locale.
#ifndef MARENLODE_DIALOG_LOCALE_H_
#define MARENLODE_DIALOG_LOCALE_H_

#include <optional>
#include <string>
#include <vector>

namespace marenlode {

// The LC_ALL that such a dialog gets, or nothing when the session's locale
// can be set as a whole and is UTF-8. In this order: C.UTF-8, the
// session's LC_CTYPE, the session's LANG and other categories, en_US.UTF-8,
// another UTF-8 locale found in the directories that the C library looks
// in; C.UTF-8 when the system has none of them, which changes nothing that
// could be shown.
std::optional<std::string> dialog_locale();

// The environment for such a dialog: env with LC_ALL set to dialog_locale(),
// or nothing, for env unchanged.
std::optional<std::vector<std::string>> dialog_environment(const char* const* env);

}  // namespace marenlode

#endif  // MARENLODE_DIALOG_LOCALE_H_
