/*
 * Answers from the environment at each call, caching nothing here; dialog_program() consults
 * desktop_mode() only when DISPLAY is unset or empty.
 */
#include "dialog.h"

#include <stdlib.h>
#include <string.h>

#include "util.h"

namespace marenlode {

bool desktop_mode() {
  const char* value = getenv("MARENLODE_DESKTOP");
  return value && strcmp(value, "1") == 0;
}

std::string dialog_program() {
  std::string zenity = find_executable("zenity");
  if (zenity.empty()) return "";
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  // A variable set to "" counts as unset: DISPLAY="" with WAYLAND_DISPLAY=wayland-0 yields zenity
  // only in desktop mode.
  if ((x11 && *x11) || (desktop_mode() && wayland && *wayland)) return zenity;
  return "";
}

}  // namespace marenlode
