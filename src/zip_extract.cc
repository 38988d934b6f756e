// The members are extracted in the central directory's order: each name
// decoded and made safe, a directory made, or a file written with the
// member's data decoded. The data streams through fixed buffers, so memory
// stays flat whatever the archive holds.
#include "zip_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "files.h"
#include "util.h"
#include "zip_codecs.h"

namespace marenlode {

static const uint16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

static std::string cp437_to_utf8(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    uint16_t u = kCodePage437High[c - 0x80];
    if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

std::string member_path(const std::string& raw, bool utf8) {
  std::string out;
  for (const std::string& component : path_components(utf8 ? raw : cp437_to_utf8(raw))) {
    if (component == "..") continue;
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

namespace {

// A member's file being written. Write-back starts every few MiB of a large
// member, so that the disk writes while decoding goes on and the syncfs()
// before the stamp finds less left to wait for. Small files get no hint: one
// per file is a system call that submits its I/O on this thread, which costs
// more than the kernel's flusher and the syncfs() writing them in bulk.
// These are only hints: a system that refuses them gets no more for the file,
// and only a real data failure (data_lost) fails the member.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path), file_(create_regular_file(path)) {}

  void write(const unsigned char* data, size_t size) {
    write_all(file_.get(), data, size, path_);
    written_ += size;
    if (written_ - handed_to_writeback_ >= kWritebackEvery) start_writeback();
  }

  void rewind() {
    if (lseek(file_.get(), 0, SEEK_SET) != 0 || ftruncate(file_.get(), 0) != 0) {
      int err = errno;
      fail_errno("não foi possível escrever", path_, err);
    }
    written_ = handed_to_writeback_ = 0;
  }

  void close() {
    if (::close(file_.release()) != 0) {
      int err = errno;
      fail_errno("não foi possível fechar", path_, err);
    }
  }

 private:
  static constexpr uint64_t kWritebackEvery = 8 << 20;

  void start_writeback() {
    if (!hints_ || written_ == handed_to_writeback_) return;
    if (sync_file_range(file_.get(), handed_to_writeback_, written_ - handed_to_writeback_,
                        SYNC_FILE_RANGE_WRITE) != 0) {
      int err = errno;
      if (data_lost(err)) fail_errno("não foi possível gravar em disco", path_, err);
      hints_ = false;
    }
    handed_to_writeback_ = written_;
  }

  const std::string& path_;
  Fd file_;
  uint64_t written_ = 0;
  uint64_t handed_to_writeback_ = 0;
  bool hints_ = true;
};

// One member: its entry as the directory records it, where it lands and the
// name that messages give it.
struct Member {
  Entry entry;
  std::string path;   // relative to the destination; empty when no component is left
  std::string shown;  // for messages

  // Takes path and shown from the entry's name; throws for a name that
  // cannot be written.
  void name() {
    if (entry.utf8()) {
      shown = utf8_or_escaped(entry.raw);
      if (shown != entry.raw) throw ArchiveError::member(Refusal::kNameNotUtf8);
    }
    path = member_path(entry.raw, entry.utf8());
    shown = path.empty() ? entry.raw : path;
    if (entry.raw.find('\0') != std::string::npos)
      throw ArchiveError::member(Refusal::kNameWithNul);
  }

  bool is_directory() const { return !entry.raw.empty() && entry.raw.back() == '/'; }
};

}  // namespace

bool lands_as(const std::string& path, const std::string& place) {
  auto folded = [](const std::string& text) {
    std::vector<std::string> out = path_components(text);
    for (std::string& component : out) {
      component.erase(component.find_last_not_of(". ") + 1);
      for (char& c : component) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  };
  return folded(path) == folded(place);
}

void extract_archive(ByteSource& source, const std::string& dest, const std::string& kept_out) {
  Reader reader(source);
  Decoder decoder(reader.data());
  std::string last_dir;
  Member m;
  try {
    while (reader.next(m.entry)) {
      m.name();
      std::string target = path_join(dest, m.path);
      if (lands_as(target, kept_out)) continue;
      if (m.is_directory()) {
        reader.data_offset(m.entry);
        make_directories(target);
        continue;
      }
      if (m.path.empty()) throw ArchiveError::member(Refusal::kNameWithoutComponent);
      const Method& method = method_of(m.entry);
      uint64_t data = reader.data_offset(m.entry);

      std::string parent = target.substr(0, target.rfind('/'));
      if (parent != last_dir) {
        make_directories(parent);
        last_dir = parent;
      }
      Output output(target);
      decoder.decode(method, m.entry, data,
                     {[&](const unsigned char* bytes, size_t size) { output.write(bytes, size); },
                      [&] { output.rewind(); }});
      output.close();
    }
  } catch (ArchiveError& e) {
    e.locate(source.name(), m.shown);
    throw;
  }
}

}  // namespace marenlode
