// The progress dialog shown while provisioning: zenity's pulsating window,
// its label set line by line in desktop mode, closed or killed on every way
// out.
#ifndef MARENLODE_PROGRESS_DIALOG_H_
#define MARENLODE_PROGRESS_DIALOG_H_

#include <sys/types.h>

#include <string>

#include "util.h"

namespace marenlode {

// The label before each step; none starts with a digit, which zenity would
// take for a percentage (and 100 for the end, with --auto-close).
inline constexpr char kRepairingText[] = "Verificando e reparando a instalação do Marenlode...";
inline constexpr char kCreatingText[] = "Criando o ambiente do Marenlode...";
inline constexpr char kUpgradingText[] = "Atualizando o instalador de pacotes...";
inline constexpr char kInstallingText[] =
    "Instalando os componentes; isso pode levar alguns minutos...";
inline constexpr char kCheckingText[] = "Verificando os componentes instalados...";

struct Dialog {
  pid_t pid = -1;
  Fd input;             // the write end of the dialog's standard input
  bool labels = false;  // desktop mode: label lines are written to input

  // Sets the label. The pipe does not block, and a line shorter than
  // PIPE_BUF, as every label is (pip's names are cut to 80 bytes), goes
  // whole or not at all: a dialog that reads slowly loses a label, one that
  // has ended (EPIPE) gets no more, and neither stops the start.
  void say(const std::string& text);
};

// The dialog started with zenity, its input a pipe; throws when zenity
// cannot be started.
Dialog start_dialog(const std::string& zenity);

// Ending its input is what closes the dialog (--auto-close); one that does
// not end within 2 seconds is killed and left unwaited.
void close_dialog(Dialog& dialog);

}  // namespace marenlode

#endif  // MARENLODE_PROGRESS_DIALOG_H_
