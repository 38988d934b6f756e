#include "hints.h"

#include <string.h>
#include <sys/statvfs.h>

#include "dialog.h"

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
      {Hint::kInstallLibraryFile,
       "Instale o pacote do sistema que contém LIBRARY e abra o Marenlode de novo."},
      {Hint::kRemoveEnvironment,
       "Remova o ambiente privado e abra o Marenlode de novo; se o erro continuar, informe esta "
       "mensagem."},
      {Hint::kComponentCrashed,
       "Um componente instalado encerrou o Python ao ser carregado e pode não funcionar neste "
       "computador; informe esta mensagem."},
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

std::string last_error_line(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  size_t start = text.find_last_of("\r\n", end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string line = text.substr(start, end + 1 - start);
  return line.substr(line.find_first_not_of(" \t"), 1000);
}

std::string missing_library(const std::string& error_line) {
  size_t at = error_line.find(": cannot open shared object file");
  if (at == std::string::npos || at == 0) return "";
  size_t begin = error_line.find_last_of(" :/", at - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string soname = error_line.substr(begin, at - begin);
  // Only a name of the plain form reaches the hint, which the dialog shows.
  size_t so = soname.find(".so.");
  if (so == std::string::npos || so == 0 || soname.size() == so + 4) return "";
  if (strspn(soname.c_str(), kShownNameBytes) != soname.size() || soname.size() > 200) return "";
  return soname;
}

std::string library_package(const std::string& soname) {
  // Debian's package names do not follow from sonames reliably
  // (libglib-2.0.so.0 is in libglib2.0-0, libz.so.1 in zlib1g), so only
  // the packaged list is trusted.
  static const struct {
    const char* soname;
    const char* package;
  } kLibraries[] = {
#include "gui_libraries.inc"
  };
  for (const auto& row : kLibraries) {
    if (soname == row.soname) return row.package;
  }
  return "";
}

std::string library_hint(const std::string& soname) {
  std::string package = library_package(soname);
  std::string hint = hint_text(package.empty() ? Hint::kInstallLibraryFile : Hint::kInstallLibrary);
  const char* name = package.empty() ? "LIBRARY" : "PACKAGE";
  const std::string& value = package.empty() ? soname : package;
  for (size_t at; (at = hint.find(name)) != std::string::npos;)
    hint.replace(at, strlen(name), value);
  return hint;
}

}  // namespace marenlode
