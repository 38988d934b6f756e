#include "hints.h"

#include <sys/statvfs.h>

namespace marenlode {

std::string hint_text(Hint hint) {
  static const struct {
    Hint hint;
    const char* text;
  } kHints[] = {
      {Hint::kInstallPython,
       "Instale o Python 3 (no Debian e no Ubuntu, o pacote python3) e abra o Marenlode de novo."},
      {Hint::kInstallVenv,
       "Instale o módulo venv do Python 3 (no Debian e no Ubuntu, o pacote python3-venv) e abra "
       "o Marenlode de novo."},
      {Hint::kFreeDiskSpace, "Libere espaço em disco e abra o Marenlode de novo."},
      {Hint::kVenvOrDiskSpace,
       "Verifique se o módulo venv do Python 3 está instalado (no Debian e no Ubuntu, o pacote "
       "python3-venv) e se há espaço livre em disco, e abra o Marenlode de novo."},
      {Hint::kNetworkOrDiskSpace,
       "Verifique a conexão com a internet e o espaço livre em disco e abra o Marenlode de novo."},
      {Hint::kInstallLibrary,
       "Instale o pacote PACKAGE do sistema (sudo apt install PACKAGE) e abra o Marenlode de "
       "novo."},
      {Hint::kRemoveEnvironment,
       "Remova o ambiente privado e abra o Marenlode de novo; se o erro continuar, informe esta "
       "mensagem."},
  };
  for (const auto& row : kHints) {
    if (row.hint == hint) return row.text;
  }
  return "";
}

bool little_free_space(const std::string& dir) {
  // An environment with its pip takes some 20 MiB, and a wheel unpacks to
  // several times its size, so a creation or installation that failed with
  // less than this left had most likely used up the rest; more than this and
  // the disk is not the first suspect. Inodes run out as ENOSPC too; a file
  // system that counts none (btrfs) says 0 files.
  const unsigned long long kLittleBytes = 64ULL << 20;
  const unsigned long long kLittleInodes = 4096;
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return false;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < kLittleBytes ||
         (st.f_files > 0 && st.f_favail < kLittleInodes);
}

}  // namespace marenlode
