// The error dialog of a start from the menu: the failure's message and
// hint in zenity's error window, until the user closes it. Its text is
// made to fit a small screen and starts with a capital.
//
// Its locale: zenity takes the text as an argument. zenity sets
// the session's locale as a whole and falls back to C where that fails (one
// category names a locale that the system does not have: LANG or LC_TIME
// forwarded by ssh, a desktop's "Formats" setting); in C, or in a character
// set other than UTF-8, it refuses UTF-8 text and shows no window at all.
// The progress dialog needs none of this: its text is ASCII and its labels,
// read from its input, show in any locale.
#ifndef MARENLODE_ERROR_DIALOG_H_
#define MARENLODE_ERROR_DIALOG_H_

#include <stddef.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace marenlode {

// In desktop mode, with a dialog program, shows failure's message and hint
// and waits for the window to be closed; nothing otherwise, and a dialog
// that cannot be shown changes nothing. data_root is the data directory,
// empty while it is not known: a failure for want of space gets the hint
// to free disk space only where that directory has little left, since an
// errno alone does not say which disk it was about.
void show_failure(const std::exception& failure, const std::string& data_root);

// text as the error dialog shows it: valid UTF-8 (utf8_or_escaped), cut
// after kDialogChars characters with an ellipsis, and a line break put into
// every run of more than kDialogRun characters without a blank, so that the
// window fits a small screen. Neither a character nor a \xHH escape is cut.
// The whole text goes to standard error; this is only what is shown.
inline constexpr size_t kDialogChars = 400;
inline constexpr size_t kDialogRun = 40;
std::string dialog_text(const std::string& text);

// text with its first letter a capital, as a window's sentence starts (a
// message on standard error continues the program's name and stays as it
// is): a-z, and the accented small letters of Latin-1 in UTF-8.
std::string capitalized(const std::string& text);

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

#endif  // MARENLODE_ERROR_DIALOG_H_
