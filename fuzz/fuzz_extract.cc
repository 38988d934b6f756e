// Coverage-guided fuzzing of the unpacking. Each input is read from memory
// and extracted into a fresh directory deep inside a private sandbox; the
// sandbox is then checked and emptied. The run aborts (and libFuzzer keeps
// the input) when extraction crashes, trips a sanitizer, throws anything but
// marenlode::Error, makes a link or special file, gives a file other than the
// default permission bits, or writes anywhere but the destination: besides
// the sandbox check afterwards, the file-creating calls are wrapped, so a
// write outside is caught at the moment it is attempted, also one that
// would land outside the sandbox altogether.
//
// A refusal is checked too: when the reader refuses a member for its data
// (by the refusal's code: damaged, truncated, a size or CRC-32 that does not
// agree, no memory), the
// member is decoded again here in one shot by other code (zlib's inflate,
// BZ2_bzBuffToBuffDecompress, lzma_raw_buffer_decode, a plain copy), from
// every central directory entry of that name found in the input; when each
// of them gives exactly the directory's size and CRC-32, the refusal was
// false and the run aborts. A refusal of the whole archive as overlapping is
// checked by a reading of the directory of its own: when, however the
// directory may be read, the members' records are disjoint and end before
// it, the run aborts.
#include <bzlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <lzma.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "util.h"
#include "zip_extract.h"
#include "zip_reader.h"

namespace {

std::string g_root;    // <TMPDIR>/marenlode-fuzz-<pid>
std::string g_dest;    // g_root/a/b/c/out
std::string g_zip;     // g_root/in.zip, the name that messages give the input
bool g_guard = false;  // true while extract_archive runs

[[noreturn]] void die(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz_extract: %s: %s\n", what, detail.c_str());
  abort();
}

// Lexical normal form of an absolute path.
std::string normalise(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (!part.empty() && part != ".") {
      out += "/" + part;
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string absolute(int dirfd, const char* path) {
  if (path[0] == '/') return normalise(path);
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) die("getcwd", strerror(errno));
  } else {
    std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
    if (n < 0) die("readlink", link);
    base[n] = '\0';
  }
  return normalise(std::string(base) + "/" + path);
}

// Called before every call that may create, change or remove an entry.
void check_write(int dirfd, const char* path, const char* call) {
  if (!g_guard || !path) return;
  std::string full = absolute(dirfd, path);
  if (full.compare(0, g_dest.size() + 1, g_dest + "/") != 0 && full != g_dest)
    die("write outside the destination", std::string(call) + " " + full);
}

template <typename F>
F real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) die("dlsym", name);
  return reinterpret_cast<F>(f);
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int remove_entry(const char* path, const struct stat* st, int kind, FTW*) {
  if (kind == FTW_SL || kind == FTW_SLN) die("symbolic link made", path);
  if (kind == FTW_F && !S_ISREG(st->st_mode)) die("special file made", path);
  if (kind == FTW_F && (st->st_mode & 07777) != 0644) die("file mode not 0666 & ~umask", path);
  if (kind == FTW_DP && (st->st_mode & 07777) != 0755)
    die("directory mode not 0777 & ~umask", path);
  if ((kind == FTW_DP ? rmdir(path) : unlink(path)) != 0) die("cannot remove", path);
  return 0;
}

// The sandbox holds exactly the chain a/b/c leading to out.
void check_sandbox() {
  const std::pair<std::string, std::set<std::string>> expected[] = {
      {g_root, {"a"}},
      {g_root + "/a", {"b"}},
      {g_root + "/a/b", {"c"}},
      {g_root + "/a/b/c", {"out"}},
  };
  for (const auto& [dir, names] : expected) {
    DIR* d = opendir(dir.c_str());
    if (!d) die("opendir", dir);
    std::set<std::string> found;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) found.insert(e->d_name);
    }
    closedir(d);
    if (found != names) die("written outside the destination", dir);
  }
}

// -- the false-refusal oracle --------------------------------------------------

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// One-shot decodings beyond this size are not tried: the input is at most
// 64 KiB, and a member claiming more is not judged.
constexpr uint64_t kLargestJudged = 64 << 20;

// A central directory entry as it lies in the input, found by its signature
// wherever it is: the oracle does not choose the directory the way the reader
// does, so that a wrong choice of the reader's does not hide in it.
struct Candidate {
  std::string raw;
  uint16_t flags, method;
  uint32_t crc;
  uint64_t compressed_size, size, local_offset;
};

std::vector<Candidate> candidates(const uint8_t* data, size_t size) {
  std::vector<Candidate> out;
  for (size_t at = 0; at + 46 <= size; ++at) {
    const uint8_t* p = data + at;
    if (le32(p) != 0x02014b50) continue;
    size_t name_size = le16(p + 28), extra_size = le16(p + 30);
    if (at + 46 + name_size + extra_size > size) continue;
    Candidate c{std::string(reinterpret_cast<const char*>(p + 46), name_size),
                static_cast<uint16_t>(le16(p + 8)),
                static_cast<uint16_t>(le16(p + 10)),
                le32(p + 16),
                le32(p + 20),
                le32(p + 24),
                le32(p + 42)};
    // Saturated fields continue in the ZIP64 extra field (id 1), in this order.
    bool complete = true;
    uint64_t* wide[] = {&c.size, &c.compressed_size, &c.local_offset};
    if (c.size == 0xFFFFFFFF || c.compressed_size == 0xFFFFFFFF || c.local_offset == 0xFFFFFFFF) {
      complete = false;
      const uint8_t* extra = p + 46 + name_size;
      for (size_t x = 0; x + 4 <= extra_size; x += 4 + le16(extra + x + 2)) {
        if (le16(extra + x) != 1) continue;
        size_t value = x + 4, end = std::min<size_t>(value + le16(extra + x + 2), extra_size);
        complete = true;
        for (uint64_t* field : wide) {
          if (*field != 0xFFFFFFFF) continue;
          if (end - value < 8) {
            complete = false;
            break;
          }
          *field = le64(extra + value);
          value += 8;
        }
        break;
      }
    }
    if (complete) out.push_back(c);
  }
  return out;
}

// How far every local header may lie from where the directory says: 0, or,
// behind a stub that the offsets do not count, the distance between where
// an end record (classic or ZIP64) puts its directory and where the
// directory lies, right before that record.
std::set<uint64_t> shifts(const uint8_t* data, size_t size) {
  std::set<uint64_t> out{0};
  for (size_t at = 0; at + 22 <= size; ++at) {
    const uint8_t* p = data + at;
    if (le32(p) == 0x06054b50 && le32(p + 12) <= at) out.insert(at - le32(p + 12) - le32(p + 16));
    if (le32(p) == 0x06064b50 && at + 56 <= size && le64(p + 40) <= at)
      out.insert(at - le64(p + 40) - le64(p + 48));
  }
  return out;
}

// Whether the member data at start decodes, in one shot, to exactly c.size
// bytes with CRC-32 c.crc.
bool decodes_whole(const uint8_t* data, size_t size, const Candidate& c, uint64_t start) {
  if (start > size || size - start < c.compressed_size) return false;
  const uint8_t* in = data + start;
  const size_t in_size = c.compressed_size;
  std::vector<uint8_t> out(c.size + 1);
  size_t out_size = 0;
  if (c.method == 0 || (c.size == 0 && in_size == 0)) {
    if (in_size != c.size) return false;
    std::copy(in, in + in_size, out.begin());
    out_size = in_size;
  } else if (c.method == 8) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(in_size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&z, Z_FINISH);
    out_size = z.total_out;
    inflateEnd(&z);
    if (ret != Z_STREAM_END) return false;
  } else if (c.method == 12) {
    unsigned n = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                   const_cast<char*>(reinterpret_cast<const char*>(in)),
                                   static_cast<unsigned>(in_size), 0, 0) != BZ_OK)
      return false;
    out_size = n;
  } else if (c.method == 14) {
    // Version (2 bytes), properties size (2, always 5), the properties, then
    // raw LZMA1 of the directory's size, with or without an end marker.
    if (in_size < 9 || le16(in + 2) != 5 || in[4] >= 9 * 5 * 5) return false;
    lzma_options_lzma options{};
    options.lc = in[4] % 9;
    options.lp = in[4] / 9 % 5;
    options.pb = in[4] / 45;
    // No match reaches back further than the output, so the dictionary
    // need not be larger than the member.
    options.dict_size = static_cast<uint32_t>(
        std::min<uint64_t>(le32(in + 5), std::max<uint64_t>(c.size, LZMA_DICT_SIZE_MIN)));
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(c.size);
    options.ext_size_high = static_cast<uint32_t>(c.size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t in_pos = 0;
    if (lzma_raw_buffer_decode(filters, nullptr, in + 9, &in_pos, in_size - 9, out.data(),
                               &out_size, out.size()) != LZMA_OK)
      return false;
  } else {
    return false;
  }
  return out_size == c.size && crc32(0, out.data(), static_cast<uInt>(out_size)) == c.crc;
}

enum class Judged { kNoLocalHeader, kSound, kUnsound };

// Whether the member that c describes, its local header shift bytes from
// where c says, decodes in one shot to exactly c.size bytes with CRC-32
// c.crc. kUnsound also whenever that cannot be known.
Judged judge(const uint8_t* data, size_t size, const Candidate& c, uint64_t shift) {
  uint64_t offset = c.local_offset + shift;
  if (offset > size || size - offset < 30 || le32(data + offset) != 0x04034b50)
    return Judged::kNoLocalHeader;
  const uint8_t* local = data + offset;
  return (c.flags & 1) == 0 && (le16(local + 6) & 1) == 0 && c.size <= kLargestJudged &&
                 decodes_whole(data, size, c, offset + 30 + le16(local + 26) + le16(local + 28))
             ? Judged::kSound
             : Judged::kUnsound;
}

// Whether code refuses a member for its data.
bool for_data(marenlode::Refusal code) {
  switch (code) {
    case marenlode::Refusal::kDamaged:
    case marenlode::Refusal::kTruncated:
    case marenlode::Refusal::kCrc:
    case marenlode::Refusal::kSize:
    case marenlode::Refusal::kOutOfMemory:
      return true;
    default:
      return false;
  }
}

// Aborts when the reader refused, for its data, a member that every entry
// of its name describes as sound.
void check_refusal(const uint8_t* data, size_t size, const marenlode::ArchiveError& refusal) {
  if (!refusal.about_member() || !for_data(refusal.code())) return;
  std::vector<Candidate> named;
  for (const Candidate& c : candidates(data, size)) {
    std::string rel = marenlode::member_path(c.raw, (c.flags & 0x0800) != 0);
    if ((rel.empty() ? c.raw : rel) == refusal.member_name()) named.push_back(c);
  }
  if (named.empty()) return;
  // Sound wherever the reader may have looked for it.
  bool sound = false;
  const std::set<uint64_t> shift = shifts(data, size);
  for (const Candidate& c : named) {
    for (uint64_t s : shift) {
      Judged j = judge(data, size, c, s);
      if (j == Judged::kUnsound) return;
      sound |= j == Judged::kSound;
    }
  }
  if (sound) die("a sound member refused", refusal.what());
}

// -- the overlap oracle ---------------------------------------------------------

// One way to read the input's directory: where it lies, its size, the
// offset its end record gives it, and the count that record states.
struct Reading {
  uint64_t start, size, offset, count;
  bool count_is_wide;
};

// Every reading that some end record in the input allows: a classic or a
// ZIP64 end record anywhere, its directory where it says or right before
// the record (behind a stub). More readings than the reader's one only make
// the oracle quieter, never louder.
std::vector<Reading> readings(const uint8_t* data, size_t size) {
  std::vector<Reading> out;
  auto add = [&](uint64_t record, uint64_t dir_size, uint64_t offset, uint64_t count, bool wide) {
    if (dir_size > record || offset > record - dir_size) return;
    out.push_back({offset, dir_size, offset, count, wide});
    if (record - dir_size != offset)
      out.push_back({record - dir_size, dir_size, offset, count, wide});
  };
  for (size_t at = 0; at + 22 <= size; ++at) {
    const uint8_t* p = data + at;
    if (le32(p) == 0x06054b50 && at + 22 + le16(p + 20) <= size)
      add(at, le32(p + 12), le32(p + 16), le16(p + 10), false);
    if (le32(p) == 0x06064b50 && at + 56 <= size)
      add(at, le64(p + 40), le64(p + 48), le64(p + 32), true);
  }
  return out;
}

enum class Spans { kNotThisReading, kDisjoint, kOverlapping };

// The members' spans under reading r, each from its local header to the end
// of its compressed data, the data placed by that header's own name and
// extra lengths. kNotThisReading when the reader could not have got as far
// as its overlap check this way (a damaged entry, a wrong count, a local
// header cut off before any overlap).
Spans spans_of(const uint8_t* data, size_t size, const Reading& r) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // local header, compressed size
  const uint8_t* dir = data + r.start;
  for (uint64_t at = 0; at < r.size;) {
    const uint64_t left = r.size - at;
    const uint8_t* p = dir + at;
    if (left >= 6 && le32(p) == 0x05054b50 && left == 6u + le16(p + 4)) break;
    if (left < 46 || le32(p) != 0x02014b50) return Spans::kNotThisReading;
    const size_t name_size = le16(p + 28), extra_size = le16(p + 30);
    const uint64_t entry_size = 46 + name_size + extra_size + le16(p + 32);
    if (left < entry_size) return Spans::kNotThisReading;
    uint64_t size32 = le32(p + 24), compressed = le32(p + 20), local = le32(p + 42);
    uint64_t* wide[] = {&size32, &compressed, &local};
    if (size32 == 0xFFFFFFFF || compressed == 0xFFFFFFFF || local == 0xFFFFFFFF) {
      const uint8_t* extra = p + 46 + name_size;
      size_t x = 0;
      while (x + 4 <= extra_size && le16(extra + x) != 1) x += 4 + le16(extra + x + 2);
      if (x + 4 > extra_size) return Spans::kNotThisReading;
      size_t value = x + 4, end = std::min<size_t>(value + le16(extra + x + 2), extra_size);
      for (uint64_t* field : wide) {
        if (*field != 0xFFFFFFFF) continue;
        if (end - value < 8) return Spans::kNotThisReading;
        *field = le64(extra + value);
        value += 8;
      }
    }
    if (local > r.offset || r.offset - local < 30) return Spans::kNotThisReading;
    spans.emplace_back(local + (r.start - r.offset), compressed);
    at += entry_size;
  }
  if (r.count_is_wide ? spans.size() != r.count : spans.size() % 65536 != r.count % 65536)
    return Spans::kNotThisReading;
  std::sort(spans.begin(), spans.end());
  uint64_t free_from = 0;
  for (const auto& [start, compressed] : spans) {
    if (start < free_from) return Spans::kOverlapping;
    if (start > size || size - start < 30) return Spans::kNotThisReading;
    const uint64_t data_at = start + 30 + le16(data + start + 26) + le16(data + start + 28);
    if (data_at > r.start || compressed > r.start - data_at) return Spans::kOverlapping;
    free_from = data_at + compressed;
  }
  return Spans::kDisjoint;
}

// Aborts when the reader refused the archive as overlapping although, under
// every reading of the directory that gets as far, the members' spans are
// disjoint and end at or before the directory.
void check_overlap(const uint8_t* data, size_t size, const marenlode::ArchiveError& refusal) {
  if (refusal.about_member() || refusal.code() != marenlode::Refusal::kOverlap) return;
  bool disjoint = false;
  for (const Reading& r : readings(data, size)) {
    Spans s = spans_of(data, size, r);
    if (s == Spans::kOverlapping) return;
    disjoint |= s == Spans::kDisjoint;
  }
  if (disjoint) die("a sound archive refused as overlapping", refusal.what());
}

}  // namespace

// The wrapped calls: the launcher's objects are linked into this program, so
// their calls resolve here first.
extern "C" {
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (writes(flags)) check_write(AT_FDCWD, path, "open");
  static auto f = real<int (*)(const char*, int, ...)>("open");
  return f(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (writes(flags)) check_write(AT_FDCWD, path, "open64");
  static auto f = real<int (*)(const char*, int, ...)>("open64");
  return f(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (writes(flags)) check_write(dirfd, path, "openat");
  static auto f = real<int (*)(int, const char*, int, ...)>("openat");
  return f(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  check_write(AT_FDCWD, path, "creat");
  static auto f = real<int (*)(const char*, mode_t)>("creat");
  return f(path, mode);
}
int mkdir(const char* path, mode_t mode) {
  check_write(AT_FDCWD, path, "mkdir");
  static auto f = real<int (*)(const char*, mode_t)>("mkdir");
  return f(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  check_write(dirfd, path, "mkdirat");
  static auto f = real<int (*)(int, const char*, mode_t)>("mkdirat");
  return f(dirfd, path, mode);
}
int symlink(const char* target, const char* path) {
  if (g_guard) die("symlink called", path);
  static auto f = real<int (*)(const char*, const char*)>("symlink");
  return f(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
  if (g_guard) die("symlinkat called", path);
  static auto f = real<int (*)(const char*, int, const char*)>("symlinkat");
  return f(target, dirfd, path);
}
int mknod(const char* path, mode_t mode, dev_t dev) {
  if (g_guard) die("mknod called", path);
  static auto f = real<int (*)(const char*, mode_t, dev_t)>("mknod");
  return f(path, mode, dev);
}
int rename(const char* from, const char* to) {
  check_write(AT_FDCWD, from, "rename");
  check_write(AT_FDCWD, to, "rename");
  static auto f = real<int (*)(const char*, const char*)>("rename");
  return f(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  check_write(fromfd, from, "renameat");
  check_write(tofd, to, "renameat");
  static auto f = real<int (*)(int, const char*, int, const char*)>("renameat");
  return f(fromfd, from, tofd, to);
}
int unlink(const char* path) {
  check_write(AT_FDCWD, path, "unlink");
  static auto f = real<int (*)(const char*)>("unlink");
  return f(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  check_write(dirfd, path, "unlinkat");
  static auto f = real<int (*)(int, const char*, int)>("unlinkat");
  return f(dirfd, path, flags);
}
int link(const char* from, const char* to) {
  if (g_guard) die("link called", to);
  static auto f = real<int (*)(const char*, const char*)>("link");
  return f(from, to);
}
int chmod(const char* path, mode_t mode) {
  if (g_guard) die("chmod called", path);
  static auto f = real<int (*)(const char*, mode_t)>("chmod");
  return f(path, mode);
}

int LLVMFuzzerInitialize(int*, char***) {
  umask(022);
  const char* tmp = getenv("TMPDIR");
  g_root = std::string(tmp && *tmp ? tmp : "/tmp") + "/marenlode-fuzz-" + std::to_string(getpid());
  g_zip = g_root + "/in.zip";
  g_dest = g_root + "/a/b/c/out";
  nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);  // a stale one
  marenlode::make_directories(g_root + "/a/b/c");
  atexit([] {
    for (const char* d : {"/a/b/c", "/a/b", "/a", ""}) rmdir((g_root + d).c_str());
  });
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (mkdir(g_dest.c_str(), 0777) != 0) die("mkdir", g_dest);

  g_guard = true;
  try {
    marenlode::ByteSource source(data, size, g_zip);
    marenlode::extract_archive(source, g_dest, g_dest + "/.extracted_v100_2");
  } catch (const marenlode::ArchiveError& e) {
    // A refused archive is a fine outcome, unless the member it names is sound.
    g_guard = false;
    check_refusal(data, size, e);
    check_overlap(data, size, e);
  } catch (const marenlode::Error&) {
    // A system call that failed (a name too long for the file system, say).
  }
  g_guard = false;

  check_sandbox();
  nftw(g_dest.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
}
