#include "pip_output.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "dialog.h"
#include "files.h"

namespace marenlode {

namespace {

// text cut to its first max bytes of those in allowed, so that nothing pip
// prints can reach the label as markup or as a line of its own.
std::string label_part(const std::string& text, const char* allowed, size_t max) {
  size_t end = 0;
  while (end < text.size() && end < max && strchr(allowed, text[end]) && text[end]) ++end;
  return text.substr(0, end);
}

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

// The text after "Downloading " (or "Resuming download ") when line, less
// its indentation, starts a download; null otherwise.
const char* download_start(const std::string& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return nullptr;
  for (const char* prefix : {"Downloading ", "Resuming download "}) {
    size_t size = strlen(prefix);
    if (line.compare(start, size, prefix) == 0) return line.c_str() + start + size;
  }
  return nullptr;
}

// What a download line names: the package of the last "Collecting" line,
// else the file, whose whole address pip may give. file_and_size is the
// line after "Downloading "; size gets the size in brackets after the file,
// when pip gives one.
std::string download_name(const std::string& file_and_size, const std::string& package,
                          std::string* size = nullptr) {
  std::string file = file_and_size;
  size_t open = file.rfind(" (");
  if (open != std::string::npos && !file.empty() && file.back() == ')') {
    if (size) {
      *size = label_part(file.substr(open + 2), "0123456789.,kKMGTiBbytes ", 20);
      if (size->size() + open + 3 != file.size()) size->clear();
    }
    file.erase(open);
  }
  size_t slash = file.rfind('/');
  if (slash != std::string::npos) file.erase(0, slash + 1);
  return package.empty() ? label_part(file, kShownNameBytes, 80) : package;
}

enum class Match { kNo, kPrefix, kWhole };

// How far text goes along the form of a progress line,
// ^\s*Progress \d+ of (\d+|\?)( bytes)?$: not at all, the start of one, or a
// whole one, whose counts are then in counts.
Match match_progress(const std::string& text, DownloadCounts& counts) {
  size_t i = 0;
  const size_t end = text.size();
  while (i < end && text[i] != '\0' && strchr(" \t\r\f\v", text[i])) ++i;
  // Each step gives kPrefix when the text ends within it, kNo when it
  // differs, and kWhole when it matched.
  auto literal = [&](const char* expected) {
    for (const char* c = expected; *c; ++c, ++i) {
      if (i == end) return Match::kPrefix;
      if (text[i] != *c) return Match::kNo;
    }
    return Match::kWhole;
  };
  auto number = [&](uint64_t& value) {
    size_t first = i;
    value = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (i - first == 18) return Match::kNo;
      value = value * 10 + (text[i] - '0');
    }
    if (i > first) return Match::kWhole;
    return i == end ? Match::kPrefix : Match::kNo;
  };
  Match m = literal("Progress ");
  if (m != Match::kWhole) return m;
  if ((m = number(counts.current)) != Match::kWhole) return m;
  if (i == end) return Match::kPrefix;
  if ((m = literal(" of ")) != Match::kWhole) return m;
  if (i < end && text[i] == '?') {
    counts.total = 0;
    ++i;
  } else if ((m = number(counts.total)) != Match::kWhole) {
    return m;
  }
  if (i == end) return Match::kWhole;
  if ((m = literal(" bytes")) != Match::kWhole) return m;
  return i == end ? Match::kWhole : Match::kNo;
}

// bytes in a unit of pip's size format for scale (its format_size: MB with
// one decimal above a million bytes, whole kB above 10 000, kB with one
// decimal above 1 000, else bytes), written the Brazilian way: a decimal
// comma and dots between thousands. round as pip rounds its sizes; else cut.
struct Unit {
  uint64_t divisor;
  bool tenths;
  const char* name;
};

Unit unit_for(uint64_t scale) {
  if (scale > 1000000) return {1000000, true, "MB"};
  if (scale > 10000) return {1000, false, "kB"};
  if (scale > 1000) return {1000, true, "kB"};
  return {1, false, "bytes"};
}

std::string amount(uint64_t bytes, const Unit& unit, bool round) {
  // Counts have at most 18 digits, so ten times one still fits.
  uint64_t tenths = unit.tenths ? (bytes * 10 + (round ? unit.divisor / 2 : 0)) / unit.divisor
                                : bytes / unit.divisor * 10;
  std::string digits = std::to_string(tenths / 10);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  if (unit.tenths) out += "," + std::to_string(tenths % 10);
  return out;
}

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
    std::string name = label_part(rest, kShownNameBytes, 80);
    if (name.empty()) return "";
    package = name;
    return "Obtendo " + name + "...";
  }
  if (const char* rest = after("Processing ")) {
    // A local file: its name up to the version.
    std::string file = rest;
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    std::string name = label_part(file.substr(0, file.find('-')), kShownNameBytes, 80);
    if (name.empty()) return "";
    package = name;
    return "Obtendo " + name + "...";
  }
  if (const char* rest = after("Downloading ")) {
    // FILE (SIZE), where FILE may be a whole address and SIZE is missing
    // when pip does not know it.
    std::string size;
    std::string name = download_name(rest, package, &size);
    if (name.empty()) return "";
    return "Baixando " + name + (size.empty() ? "" : " (" + size + ")") + "...";
  }
  if (after("Installing collected packages:"))
    return "Instalando os pacotes baixados; isso pode levar alguns minutos...";
  return "";
}

bool pip_prints_progress_lines(const std::string& version_output) {
  // "pip 25.1.1 from /venv/lib/python3.13/site-packages/pip (python 3.13)"
  if (version_output.compare(0, 4, "pip ") != 0) return false;
  size_t i = 4;
  auto number = [&](int& value) {
    size_t first = i;
    value = 0;
    while (i < version_output.size() && i - first < 6 &&
           isdigit(static_cast<unsigned char>(version_output[i])))
      value = value * 10 + (version_output[i++] - '0');
    return i > first;
  };
  int major, minor;
  if (!number(major) || i >= version_output.size() || version_output[i++] != '.' || !number(minor))
    return false;
  return major > 24 || (major == 24 && minor >= 1);
}

bool parse_progress_line(const std::string& line, DownloadCounts& counts) {
  DownloadCounts read;
  if (match_progress(line, read) != Match::kWhole) return false;
  counts = read;
  return true;
}

std::string download_label(const std::string& name, const DownloadCounts& counts) {
  if (counts.total == 0) {
    Unit unit = unit_for(counts.current);
    return "Baixando " + name + ": " + amount(counts.current, unit, false) + " " + unit.name;
  }
  Unit unit = unit_for(counts.total);
  return "Baixando " + name + ": " + amount(counts.current, unit, false) + " de " +
         amount(counts.total, unit, true) + " " + unit.name;
}

PipOutput::PipOutput(bool progress_lines, std::function<void(const char*, size_t)> out,
                     std::function<void(const std::string&)> say)
    : progress_lines_(progress_lines), out_(std::move(out)), say_(std::move(say)) {}

void PipOutput::feed(const char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (holding_) {
      // A line that may be a progress line stays back until its end shows
      // whether it is one.
      char c = data[i++];
      DownloadCounts counts;
      if (c == '\n' && parse_progress_line(held_, counts)) {
        held_.clear();
        holding_ = false;
        line_start_ = true;
        progress_line_counts(counts);
        continue;
      }
      held_ += c;
      if (c == '\n' || held_.size() > kHeldMax || match_progress(held_, counts) == Match::kNo)
        release_held();
      continue;
    }
    if (line_start_ && progress_lines_ && downloading_) {
      holding_ = true;
      continue;
    }
    const void* newline = memchr(data + i, '\n', size - i);
    size_t end = newline ? static_cast<const char*>(newline) - data + 1 : size;
    pass(data + i, end - i);
    line_start_ = newline != nullptr;
    i = end;
  }
}

void PipOutput::finish() {
  if (holding_) release_held();
  if (!line_.empty()) end_line(false);
}

void PipOutput::release_held() {
  std::string held;
  held.swap(held_);
  holding_ = false;
  line_start_ = held.back() == '\n';
  pass(held.data(), held.size());
}

void PipOutput::pass(const char* data, size_t size) {
  out_(data, size);
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n' || c == '\r') {
      end_line(c == '\n');
    } else if (line_.size() < kLineMax) {
      // Only the start of a line is read: the rest of a longer one is
      // forwarded but not kept.
      line_ += c;
    }
  }
}

void PipOutput::end_line(bool whole) {
  std::string label = pip_progress_label(line_, package_);
  if (!label.empty()) say_(label);
  if (whole) {
    // Every whole line but a progress line ends the download before it.
    const char* rest = download_start(line_);
    downloading_ = rest != nullptr;
    counted_ = false;
    if (rest) download_ = download_name(rest, package_);
  }
  line_.clear();
}

void PipOutput::progress_line_counts(const DownloadCounts& counts) {
  // pip's counts only grow, within the total it gave first; anything else
  // is not shown.
  bool known = counts.total != 0;
  if (known && counts.current > counts.total) return;
  if (counted_ && (counts.total != counts_.total || counts.current < counts_.current)) return;
  counts_ = counts;
  counted_ = true;
  if (!download_.empty()) say_(download_label(download_, counts));
}

Reported run_reporting(const std::vector<std::string>& argv, const SpawnOptions& options,
                       Dialog& dialog, bool progress_lines) {
  Forward forward;
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) forward.fd = -1;
  PipOutput output(
      progress_lines, [&](const char* data, size_t size) { forward.write_out(data, size); },
      [&](const std::string& label) { dialog.say(label); });
  int status = run_reading(argv, options, STDOUT_FILENO,
                           [&](const char* data, size_t size) { output.feed(data, size); });
  output.finish();
  return {status, forward.lost};
}

bool pip_reports_progress(const std::string& py, SpawnOptions options) {
  options.quiet = true;
  // "pip X.Y from PATH (python X.Y)": the first line is enough.
  std::string version;
  try {
    int status = run_reading({py, "-m", "pip", "--version"}, options, STDOUT_FILENO,
                             [&](const char* data, size_t size) {
                               version.append(data, std::min(size, 4096 - version.size()));
                             });
    return exited_with_zero(status) && pip_prints_progress_lines(version);
  } catch (const Error&) {
    // Not knowing means not asking: the installation runs as without it.
    return false;
  }
}

std::vector<std::string> with_progress_lines(const char* const* env) {
  return environment_with(env, "PIP_PROGRESS_BAR", "raw");
}

}  // namespace marenlode
