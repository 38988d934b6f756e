// The progress dialog shown while provisioning: zenity's pulsating window,
// its label set line by line in desktop mode, closed or killed on every way
// out.
#ifndef MARENLODE_PROGRESS_DIALOG_H_
#define MARENLODE_PROGRESS_DIALOG_H_

#include <sys/types.h>

#include <string>

#include "files.h"

namespace marenlode {

// The label before each step; none starts with a digit, which zenity would
// take for a percentage (and 100 for the end, with --auto-close).
inline constexpr char kRepairingText[] = "Verificando e reparando a instalação do Marenlode...";
inline constexpr char kCreatingText[] = "Criando o ambiente do Marenlode...";
inline constexpr char kUpgradingText[] = "Atualizando o instalador de pacotes...";
inline constexpr char kInstallingText[] =
    "Instalando os componentes; isso pode levar alguns minutos...";
inline constexpr char kCheckingText[] = "Verificando os componentes instalados...";

// The dialog, as Child holds a child: an owner that closes it on every way
// out. Ending its input is what closes the dialog (--auto-close); one that
// does not end within 2 seconds is killed and left unwaited.
class Dialog {
 public:
  Dialog() = default;
  // The dialog started with zenity, its input a pipe; throws when zenity
  // cannot be started.
  static Dialog start(const std::string& zenity);
  Dialog(Dialog&& other) noexcept;
  Dialog& operator=(Dialog&& other) noexcept;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;
  // Only the backstop for a way out that has already failed: a kill that
  // fails here goes unreported.
  ~Dialog();

  // Sets the label. The pipe does not block, and a line shorter than
  // PIPE_BUF, as every label is (pip's names are cut to 80 bytes), goes
  // whole or not at all: a dialog that reads slowly loses a label, one that
  // has ended (EPIPE) gets no more, and neither stops the start.
  void say(const std::string& text);

  // Closes the dialog; throws when one that outlived its input cannot be
  // killed, which would keep its window over the application.
  void close();

 private:
  // Whether the dialog ended within its 2 seconds once its input closed;
  // the dialog is no longer held after.
  bool ends() noexcept;
  // As close(), a failed kill unreported.
  void end_quietly() noexcept;

  pid_t pid_ = -1;
  Fd input_;             // the write end of the dialog's standard input
  bool labels_ = false;  // desktop mode: label lines are written to input_
};

}  // namespace marenlode

#endif  // MARENLODE_PROGRESS_DIALOG_H_
