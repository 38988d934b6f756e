// What both of the launcher's dialogs share: whether the launcher was
// started from the menu, the dialog program, and the bytes that a dialog
// shows of a name read from a tool's output. The progress dialog is in
// progress_dialog.h, the error dialog in error_dialog.h.
#ifndef MARENLODE_DIALOG_H_
#define MARENLODE_DIALOG_H_

#include <string>

namespace marenlode {

// Whether the launcher was started from a desktop entry, which sets
// MARENLODE_DESKTOP to "1": only then is a failure shown in a dialog as well,
// and a Wayland display alone enough for the progress dialog.
bool desktop_mode();

// The dialog program when a dialog can be shown: zenity found on PATH, and
// DISPLAY not empty or, in desktop mode, WAYLAND_DISPLAY not empty (zenity
// runs natively there). Empty otherwise.
std::string dialog_program();

// The bytes of a name (a package's, a library's) that a dialog shows when a
// tool's output names it: nothing that zenity takes for markup, nothing
// that starts a line of its own.
inline constexpr char kShownNameBytes[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-";

}  // namespace marenlode

#endif  // MARENLODE_DIALOG_H_
