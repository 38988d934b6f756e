#include "pip_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace marenlode {

namespace {

// text cut to its first max bytes of those in allowed, so that nothing pip
// prints can reach the label as markup or as a line of its own.
std::string label_part(const std::string& text, const char* allowed, size_t max) {
  size_t end = 0;
  while (end < text.size() && end < max && strchr(allowed, text[end]) && text[end]) ++end;
  return text.substr(0, end);
}

const char kNameBytes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-";

// Where the launcher's own standard output goes while pip's passes through
// it. Bytes go on as they come and in order. A reader that has gone (EPIPE)
// or no standard output at all ends the forwarding and nothing else, as the
// plain pip would only lose its log; EIO, ENOSPC and EDQUOT on a file are
// kept and fail the start once pip has ended, since data was lost there.
struct Forward {
  int fd = STDOUT_FILENO;
  int lost = 0;  // the errno that lost data

  void write_out(const char* data, size_t size) {
    while (fd >= 0 && size > 0) {
      ssize_t n = write(fd, data, size);
      if (n >= 0) {
        data += n;
        size -= n;
        continue;
      }
      int err = errno;
      if (err == EAGAIN) {
        // Made non-blocking by another holder of the same open file: wait
        // until it takes more, as a blocking write would.
        pollfd out{fd, POLLOUT, 0};
        poll(&out, 1, -1);
      } else if (err != EINTR) {
        if (data_lost(err)) lost = err;
        fd = -1;
      }
    }
  }
};

// pip's output, line by line, turned into labels for the dialog.
class PipReader {
 public:
  explicit PipReader(Dialog& dialog) : dialog_(dialog) {}

  void feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      char c = data[i];
      if (c == '\n' || c == '\r') {
        end_line();
      } else if (line_.size() < kLineMax) {
        // Only the start of a line is read: the rest of a longer one is
        // forwarded but not kept.
        line_ += c;
      }
    }
  }

  void end_line() {
    std::string label = pip_progress_label(line_, package_);
    if (!label.empty()) dialog_.say(label);
    line_.clear();
  }

 private:
  static constexpr size_t kLineMax = 4096;
  Dialog& dialog_;
  std::string line_;
  std::string package_;
};

}  // namespace

std::string pip_progress_label(const std::string& line, std::string& package) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  std::string text = line.substr(start);
  auto after = [&](const char* prefix) -> const char* {
    size_t size = strlen(prefix);
    return text.compare(0, size, prefix) == 0 ? text.c_str() + size : nullptr;
  };
  if (const char* rest = after("Collecting ")) {
    std::string name = label_part(rest, kNameBytes, 80);
    if (name.empty()) return "";
    package = name;
    return "Obtendo " + name + "...";
  }
  if (const char* rest = after("Processing ")) {
    // A local file: its name up to the version.
    std::string file = rest;
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    std::string name = label_part(file.substr(0, file.find('-')), kNameBytes, 80);
    if (name.empty()) return "";
    package = name;
    return "Obtendo " + name + "...";
  }
  if (const char* rest = after("Downloading ")) {
    // FILE (SIZE), where FILE may be a whole address and SIZE is missing
    // when pip does not know it.
    std::string file = rest;
    std::string size;
    size_t open = file.rfind(" (");
    if (open != std::string::npos && file.back() == ')') {
      size = label_part(file.substr(open + 2), "0123456789.,kKMGTiBbytes ", 20);
      if (size.size() + open + 3 != file.size()) size.clear();
      file.erase(open);
    }
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    std::string name = package.empty() ? label_part(file, kNameBytes, 80) : package;
    if (name.empty()) return "";
    return "Baixando " + name + (size.empty() ? "" : " (" + size + ")") + "...";
  }
  if (after("Installing collected packages:"))
    return "Instalando os pacotes baixados; isso pode levar alguns minutos...";
  return "";
}

Reported run_reporting(const std::vector<std::string>& argv, const SpawnOptions& options,
                       Dialog& dialog) {
  Forward forward;
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) forward.fd = -1;
  PipReader reader(dialog);
  int status = run_reading(argv, options, STDOUT_FILENO, [&](const char* data, size_t size) {
    forward.write_out(data, size);
    reader.feed(data, size);
  });
  reader.end_line();
  return {status, forward.lost};
}

}  // namespace marenlode
