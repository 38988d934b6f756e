// The zip archive is read here, by the launcher's own reader: the end record
// (and the ZIP64 one) locates the central directory, which is read and
// checked whole before any member is written, then read a second time to
// extract the members in its order. Neither pass keeps the directory in
// memory, and the data streams through fixed buffers, so memory stays flat
// whatever the archive holds. The directory alone gives every member's name,
// method, sizes, CRC-32 and place; the local header before the data only has
// to carry its signature and no encryption flag, since writers put
// placeholders in its other fields. The codecs are linked statically: only a
// start that unpacks runs their pages.
#include "zip_archive.h"

#include <bzlib.h>
#include <crc.h>
#include <errno.h>
#include <fcntl.h>
#include <igzip_lib.h>
#include <lzma.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "util.h"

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

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kDigitalSignature = 0x05054b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kStored = 0, kDeflate = 8, kBzip2 = 12, kLzma = 14, kWinZipAes = 99;

uint16_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// The archive file, read through a window of large preads, so that the small
// records and most members come out of it without a system call of their
// own. A read that continues the window refills all of it; one that jumps
// elsewhere (a directory not in data order) reads only what it expects to
// need there, so that scattered small members cost a small read each.
class Input {
 public:
  Input(int fd, const std::string& path, size_t window) : fd_(fd), path_(path), window_(window) {
    struct stat st;
    if (fstat(fd, &st) != 0) fail_errno("não foi possível examinar", path, errno);
    size_ = st.st_size;
  }

  uint64_t size() const { return size_; }

  // The bytes [offset, offset + need) in one piece (need <= the window);
  // valid until the next call. expect is how much is likely to be read from
  // offset on. Throws when the file ends before.
  const unsigned char* fetch(uint64_t offset, size_t need, uint64_t expect) {
    if (offset < start_ || offset - start_ + need > filled_) fill(offset, need, expect);
    return &window_[offset - start_];
  }

  // Between one and want bytes from offset; throws at the end of the file.
  std::pair<const unsigned char*, size_t> some(uint64_t offset, uint64_t want) {
    if (offset < start_ || offset - start_ >= filled_) fill(offset, 1, want);
    size_t n = static_cast<size_t>(std::min<uint64_t>(want, filled_ - (offset - start_)));
    return {&window_[offset - start_], n};
  }

  [[noreturn]] void truncated() const {
    throw Error("o arquivo zip " + quoted(path_) + " está truncado");
  }

 private:
  void fill(uint64_t offset, size_t need, uint64_t expect) {
    bool continues = offset >= start_ && offset <= start_ + filled_;
    size_t amount = continues ? window_.size()
                              : std::max<size_t>(need, std::min<uint64_t>(expect, window_.size()));
    start_ = offset;
    filled_ = 0;
    while (filled_ < amount) {
      ssize_t n = pread(fd_, &window_[filled_], amount - filled_, offset + filled_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno("não foi possível ler", path_, errno);
      if (n == 0) break;
      filled_ += n;
    }
    if (filled_ < need) truncated();
  }

  int fd_;
  const std::string& path_;
  uint64_t size_;
  std::vector<unsigned char> window_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// One member as the central directory records it.
struct Entry {
  std::string raw;  // the name's bytes as stored
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint64_t compressed_size;
  uint64_t size;
  uint64_t local_offset;  // of the local header, in the file
};

// Where the central directory lies and what the end records say of it.
// Self-extracting archives carry a stub before the archive proper; when
// their offsets count from the archive's start, not the file's, the
// directory is found right before the end record instead, and every offset
// moves by the same amount.
struct Directory {
  uint64_t start;  // in the file
  uint64_t size;
  uint64_t offset;  // as recorded; local headers lie before it
  uint64_t shift;   // added to every recorded offset
  uint64_t count;
  bool count_is_wide;  // from the ZIP64 end record, not the 16-bit field
};

class Reader {
 public:
  // The largest entry (46 bytes and three 16-bit lengths) fits in the
  // directory's window.
  static constexpr size_t kDirectoryWindow = 256 << 10;

  Reader(int fd, const std::string& path)
      : path_(path), directory_input_(fd, path, kDirectoryWindow) {}

  Error damaged(const char* what) const {
    return Error("o arquivo zip " + quoted(path_) + " está danificado: " + what);
  }

  // The directory, by the last end record whose comment fits in the file.
  Directory locate(Input& input) const {
    const uint64_t size = input.size();
    if (size < 22) throw damaged("sem fim do diretório central");
    const size_t tail_size = size < 65557 ? size : 65557;
    const unsigned char* tail = input.fetch(size - tail_size, tail_size, tail_size);
    size_t end = tail_size - 22 + 1;
    for (; end > 0; --end) {
      const unsigned char* p = &tail[end - 1];
      if (le32(p) == kEndSignature && end - 1 + 22 + le16(p + 20) <= tail_size) break;
    }
    if (end == 0) throw damaged("sem fim do diretório central");
    uint64_t record = size - tail_size + end - 1;
    const unsigned char* eocd = &tail[end - 1];
    Directory d{0, le32(eocd + 12), le32(eocd + 16), 0, le16(eocd + 10), false};
    const bool saturated = d.count == 0xFFFF || d.size == 0xFFFFFFFF || d.offset == 0xFFFFFFFF;
    // Some writers add the ZIP64 records whatever the sizes; they are what
    // the directory is found by behind a stub, since they lie between it
    // and the end record.
    if (record >= 20 && le32(input.fetch(record - 20, 20, 20)) == kZip64LocatorSignature) {
      const uint64_t locator_at = record - 20;
      // The ZIP64 end record is where the locator says, or, behind a stub
      // that the offsets do not count, right before the locator.
      auto zip64_end_at = [&](uint64_t at) {
        return at <= locator_at && locator_at - at >= 56 &&
               le32(input.fetch(at, 56, 56)) == kZip64EndSignature;
      };
      uint64_t at = le64(input.fetch(locator_at, 20, 20) + 8);
      if (!zip64_end_at(at)) at = locator_at - std::min<uint64_t>(locator_at, 56);
      if (!zip64_end_at(at) && saturated) throw damaged("registro ZIP64 inválido");
      if (zip64_end_at(at)) {
        const unsigned char* zip64 = input.fetch(at, 56, 56);
        d.count = le64(zip64 + 32);
        d.size = le64(zip64 + 40);
        d.offset = le64(zip64 + 48);
        d.count_is_wide = true;
        record = at;
      }
    }
    if (d.size > record || d.offset > record - d.size)
      throw damaged("diretório central fora do arquivo");
    d.start = d.offset;
    if (d.size >= 4 && d.offset != record - d.size &&
        le32(input.fetch(d.offset, 4, 4)) != kCentralSignature)
      d.start = record - d.size;
    d.shift = d.start - d.offset;
    return d;
  }

  // Reads the entry at `at` within the directory into e and moves `at` past
  // it; false when the directory is consumed. Throws when the entry is
  // damaged.
  bool read_entry(const Directory& d, uint64_t& at, Entry& e) {
    if (at == d.size) return false;
    const uint64_t left = d.size - at;
    const unsigned char* p = directory_input_.fetch(
        d.start + at, static_cast<size_t>(std::min<uint64_t>(left, 46)), left);
    // A digital signature record may close the directory.
    if (left >= 6 && le32(p) == kDigitalSignature && left == 6u + le16(p + 4)) return false;
    if (left < 46 || le32(p) != kCentralSignature)
      throw damaged("entrada do diretório central inválida");
    size_t name_size = le16(p + 28), extra_size = le16(p + 30);
    size_t entry_size = 46 + name_size + extra_size + le16(p + 32);
    if (left < entry_size) throw damaged("entrada do diretório central inválida");
    p = directory_input_.fetch(d.start + at, entry_size, left);
    e.raw.assign(reinterpret_cast<const char*>(p + 46), name_size);
    e.flags = le16(p + 8);
    e.method = le16(p + 10);
    e.crc = le32(p + 16);
    e.compressed_size = le32(p + 20);
    e.size = le32(p + 24);
    e.local_offset = le32(p + 42);
    // Saturated fields continue in the ZIP64 extra field, in this order.
    uint64_t* wide[] = {&e.size, &e.compressed_size, &e.local_offset};
    bool needs_zip64 = false;
    for (uint64_t* field : wide) needs_zip64 |= *field == 0xFFFFFFFF;
    if (needs_zip64) {
      const unsigned char* extra = p + 46 + name_size;
      size_t header = 0;  // of the extra field being looked at
      while (extra_size - header >= 4 && le16(extra + header) != 0x0001) {
        size_t next = header + 4 + le16(extra + header + 2);
        header = next < extra_size ? next : extra_size;
      }
      if (extra_size - header < 4) throw damaged("campo ZIP64 ausente");
      size_t value = header + 4;
      size_t value_end = std::min<size_t>(value + le16(extra + header + 2), extra_size);
      for (uint64_t* wide_field : wide) {
        if (*wide_field != 0xFFFFFFFF) continue;
        if (value_end - value < 8) throw damaged("campo ZIP64 incompleto");
        *wide_field = le64(extra + value);
        value += 8;
      }
    }
    // Local headers lie before the directory; one that would not fit there
    // cannot be read.
    if (e.local_offset > d.offset || d.offset - e.local_offset < 30)
      throw damaged("entrada do diretório central aponta para fora dos dados");
    e.local_offset += d.shift;
    at += entry_size;
    return true;
  }

  // The first pass: every entry is read and checked, and the entries are
  // counted, before anything is written. The directory's size is what
  // counts; a writer without ZIP64 records stores the count modulo 65,536.
  void check(const Directory& d, Input& input) {
    Entry e;
    std::vector<Span> spans;
    // Every entry takes 46 bytes at least, so the directory's size bounds
    // the count that its end record may misstate.
    spans.reserve(d.size / 46);
    for (uint64_t at = 0; read_entry(d, at, e);)
      spans.push_back({e.local_offset, e.compressed_size});
    const uint64_t count = spans.size();
    if (d.count_is_wide ? count != d.count : count % 65536 != d.count % 65536)
      throw damaged("número de entradas não confere com o diretório central");
    check_spans(d, input, spans);
  }

 private:
  // Where a member's record begins in the file, and how much compressed data
  // follows its local header.
  struct Span {
    uint64_t start;
    uint64_t compressed_size;
    bool operator<(const Span& other) const { return start < other.start; }
  };

  // Members share no byte, and none reaches into the directory: entries
  // that point into one another's records would write one record's data
  // many times over (a zip bomb without nesting). A span runs from the
  // local header to the end of the compressed data; a data descriptor after
  // it is not counted, and the local header's own lengths say where its
  // data begins. Read in the order of the file, the local headers come out
  // of the window a few per read.
  void check_spans(const Directory& d, Input& input, std::vector<Span>& spans) const {
    if (!std::is_sorted(spans.begin(), spans.end())) std::sort(spans.begin(), spans.end());
    uint64_t free_from = 0;  // the first byte after the spans so far
    for (size_t i = 0; i < spans.size(); ++i) {
      const Span& s = spans[i];
      if (s.start < free_from) throw damaged("membros sobrepostos");
      // The next header is likely within the window; a large member between
      // them makes the read of this header a small one.
      const uint64_t next = i + 1 < spans.size() ? spans[i + 1].start : d.start;
      const uint64_t expect = next - s.start <= kDirectoryWindow ? d.start - s.start : 30;
      const unsigned char* p = input.fetch(s.start, 30, expect);
      const uint64_t data = s.start + 30 + le16(p + 26) + le16(p + 28);
      if (data > d.start || s.compressed_size > d.start - data)
        throw damaged("dados de um membro sobre o diretório central");
      free_from = data + s.compressed_size;
    }
  }

  const std::string& path_;
  Input directory_input_;
};

// A member's file being written. Write-back starts every few MiB of a large
// member, so that the disk writes while decoding goes on and the syncfs()
// before the stamp finds less left to wait for. Small files get no hint: one
// per file is a system call that submits its I/O on this thread, which costs
// more than the kernel's flusher and the syncfs() writing them in bulk.
// These are only hints: a system that refuses them gets no more for the file,
// and only a real data failure (data_lost) fails the member.
struct Output {
  static constexpr uint64_t kWritebackEvery = 8 << 20;
  int fd;
  const std::string& path;
  uint64_t written = 0;
  uint64_t handed_to_writeback = 0;
  bool hints = true;

  void write(const unsigned char* data, size_t size) {
    write_all(fd, data, size, path);
    written += size;
    if (written - handed_to_writeback >= kWritebackEvery) start_writeback();
  }

  // Back to an empty file, for a member that is decoded again.
  void rewind() {
    if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0)
      fail_errno("não foi possível escrever", path, errno);
    written = handed_to_writeback = 0;
  }

  void start_writeback() {
    if (!hints || written == handed_to_writeback) return;
    if (sync_file_range(fd, handed_to_writeback, written - handed_to_writeback,
                        SYNC_FILE_RANGE_WRITE) != 0) {
      int err = errno;
      if (data_lost(err)) fail_errno("não foi possível gravar em disco", path, err);
      hints = false;
    }
    handed_to_writeback = written;
  }
};

// What one step of a decoder came to.
enum class Step { kMore, kEnd, kDamaged, kNoMemory, kDictionaryTooSmall };

// The three codecs behind one face, so that one loop drives them all.
// step() decodes from the input given so far into out and says how much it
// produced; last says that no more input will come.
class Deflate {
 public:
  static constexpr const char* kName = "deflate";
  explicit Deflate(inflate_state* state) : s_(state) { isal_inflate_init(s_); }
  Step start() const { return Step::kMore; }
  size_t avail_in() const { return s_->avail_in; }
  void give(const unsigned char* data, size_t n) {
    s_->next_in = const_cast<uint8_t*>(data);
    s_->avail_in = static_cast<uint32_t>(n);
  }
  Step step(unsigned char* out, size_t size, bool /*last*/, uint64_t /*written*/,
            size_t* produced) {
    s_->next_out = out;
    s_->avail_out = static_cast<uint32_t>(size);
    int ret = isal_inflate(s_);
    *produced = size - s_->avail_out;
    if (ret < 0) return Step::kDamaged;
    return s_->block_state == ISAL_BLOCK_FINISH ? Step::kEnd : Step::kMore;
  }

 private:
  inflate_state* s_;
};

class Bzip2 {
 public:
  static constexpr const char* kName = "bzip2";
  Bzip2() : init_(BZ2_bzDecompressInit(&s_, 0, 0)) {}
  ~Bzip2() {
    if (init_ == BZ_OK) BZ2_bzDecompressEnd(&s_);
  }
  Bzip2(const Bzip2&) = delete;
  Bzip2& operator=(const Bzip2&) = delete;
  Step start() const {
    return init_ == BZ_OK ? Step::kMore : init_ == BZ_MEM_ERROR ? Step::kNoMemory : Step::kDamaged;
  }
  size_t avail_in() const { return s_.avail_in; }
  void give(const unsigned char* data, size_t n) {
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    s_.avail_in = static_cast<unsigned>(n);
  }
  Step step(unsigned char* out, size_t size, bool /*last*/, uint64_t /*written*/,
            size_t* produced) {
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = static_cast<unsigned>(size);
    int ret = BZ2_bzDecompress(&s_);
    *produced = size - s_.avail_out;
    if (ret == BZ_STREAM_END) return Step::kEnd;
    if (ret == BZ_OK) return Step::kMore;
    return ret == BZ_MEM_ERROR ? Step::kNoMemory : Step::kDamaged;
  }

 private:
  bz_stream s_{};
  int init_;
};

// A raw LZMA1 stream, with or without an end marker, of a known size.
class Lzma {
 public:
  static constexpr const char* kName = "LZMA";
  // may_grow: a damaged-data report once the output has reached the
  // dictionary's size may mean that the dictionary is too small.
  Lzma(lzma_options_lzma* options, bool may_grow) : options_(options), may_grow_(may_grow) {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    init_ = lzma_raw_decoder(&s_, filters);
  }
  ~Lzma() { lzma_end(&s_); }
  Lzma(const Lzma&) = delete;
  Lzma& operator=(const Lzma&) = delete;
  Step start() const {
    return init_ == LZMA_OK          ? Step::kMore
           : init_ == LZMA_MEM_ERROR ? Step::kNoMemory
                                     : Step::kDamaged;
  }
  size_t avail_in() const { return s_.avail_in; }
  void give(const unsigned char* data, size_t n) {
    s_.next_in = data;
    s_.avail_in = n;
  }
  Step step(unsigned char* out, size_t size, bool last, uint64_t written, size_t* produced) {
    s_.next_out = out;
    s_.avail_out = size;
    lzma_ret ret = lzma_code(&s_, last && s_.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    *produced = size - s_.avail_out;
    switch (ret) {
      case LZMA_STREAM_END:
        return Step::kEnd;
      // No progress is what the loop judges; liblzma says so one step late.
      case LZMA_OK:
      case LZMA_BUF_ERROR:
        return Step::kMore;
      case LZMA_MEM_ERROR:
        return Step::kNoMemory;
      case LZMA_DATA_ERROR:
        if (may_grow_ && written + *produced >= options_->dict_size)
          return Step::kDictionaryTooSmall;
        return Step::kDamaged;
      default:
        return Step::kDamaged;
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  lzma_options_lzma* options_;
  bool may_grow_;
  lzma_ret init_;
};

class Extraction {
 public:
  Extraction(Input& input, const std::string& zip_path) : input_(input), zip_path_(zip_path) {}

  Error member_error(const std::string& name, const std::string& what) const {
    return Error("não foi possível extrair " + quoted(name) + " de " + quoted(zip_path_) + ": " +
                 what);
  }

  // Where the member's data begins. Of its local header only the signature,
  // the encryption flag and the lengths of what precedes the data count.
  uint64_t data_offset(const Entry& e, const std::string& name) {
    uint64_t expect = 30 + e.raw.size() + kLocalSlack + e.compressed_size;
    const unsigned char* p = input_.fetch(e.local_offset, 30, expect);
    if (le32(p) != kLocalSignature) throw member_error(name, "cabeçalho local inválido");
    if (le16(p + 6) & kFlagEncrypted) throw member_error(name, "o membro está cifrado");
    return e.local_offset + 30 + le16(p + 26) + le16(p + 28);
  }

  void copy_stored(const Entry& e, uint64_t at, const std::string& name, Output& out) {
    if (e.compressed_size != e.size) throw member_error(name, "tamanho não confere");
    uint32_t crc = 0;
    for (uint64_t left = e.size; left > 0;) {
      auto [data, n] = input_.some(at, left);
      crc = crc32_gzip_refl(crc, data, n);
      out.write(data, n);
      at += n;
      left -= n;
    }
    check_crc(e, name, crc);
  }

  void copy_deflate(const Entry& e, uint64_t at, const std::string& name, Output& out) {
    Deflate codec(inflate_.get());
    decode(codec, e, at, e.compressed_size, name, out);
  }

  void copy_bzip2(const Entry& e, uint64_t at, const std::string& name, Output& out) {
    Bzip2 codec;
    decode(codec, e, at, e.compressed_size, name, out);
  }

  // A 4-byte header (version, properties size), the 5-byte LZMA properties,
  // then the LZMA1 stream, with or without an end marker. liblzma allocates
  // the whole dictionary when the decoder starts, so its size is not taken
  // from the header alone: no match reaches further back than the member's
  // output so far, so the first attempt gets at most kFirstDictionary, and
  // only a member that has produced that much and then reaches further back
  // (which liblzma reports as damaged data) is decoded again from its start
  // with a dictionary twice as large, up to what the header and the member's
  // size ask. Memory thus follows what a member really produces, not what
  // its header or the directory claim.
  void copy_lzma(const Entry& e, uint64_t at, const std::string& name, Output& out) {
    static constexpr uint64_t kFirstDictionary = 8 << 20;
    if (e.compressed_size < 9) throw member_error(name, "cabeçalho LZMA truncado");
    const unsigned char* header = input_.fetch(at, 9, e.compressed_size);
    if (le16(header + 2) != 5 || header[4] >= 9 * 5 * 5)
      throw member_error(name, "cabeçalho LZMA inválido");
    lzma_options_lzma options{};
    options.lc = header[4] % 9;
    options.lp = header[4] / 9 % 5;
    options.pb = header[4] / 45;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(e.size);
    options.ext_size_high = static_cast<uint32_t>(e.size >> 32);
    const uint64_t needed =
        std::min<uint64_t>(le32(header + 5), std::max<uint64_t>(e.size, LZMA_DICT_SIZE_MIN));
    uint64_t dictionary = std::min(needed, kFirstDictionary);
    for (;;) {
      options.dict_size = static_cast<uint32_t>(dictionary);
      Lzma codec(&options, dictionary < needed);
      if (decode(codec, e, at + 9, e.compressed_size - 9, name, out)) return;
      dictionary = std::min(needed, dictionary * 2);
      out.rewind();
    }
  }

 private:
  // Local extra fields are often longer than the directory's copies.
  static constexpr uint64_t kLocalSlack = 1024;

  // One member through its codec, in zlib's zpipe shape: input is given
  // whenever the codec has used up what it had, and the codec is stepped
  // again after the last input too, since it may still hold output that did
  // not fit. A step that neither takes input nor gives output ends the
  // member: truncated when all its input was given, damaged otherwise.
  // Returns false only when an LZMA dictionary proved too small.
  template <typename Codec>
  bool decode(Codec& codec, const Entry& e, uint64_t at, uint64_t left, const std::string& name,
              Output& out) {
    uint32_t crc = 0;
    for (Step step = codec.start(); step != Step::kEnd;) {
      if (step != Step::kMore) fail(step, Codec::kName, name);
      if (codec.avail_in() == 0 && left > 0) {
        auto [data, n] = input_.some(at, std::min<uint64_t>(left, UINT32_MAX));
        codec.give(data, n);
        at += n;
        left -= n;
      }
      size_t before = codec.avail_in(), produced = 0;
      step = codec.step(decoded_.data(), decoded_.size(), left == 0, out.written, &produced);
      if (step == Step::kDictionaryTooSmall) return false;
      if (produced > e.size - out.written) throw member_error(name, "tamanho não confere");
      crc = crc32_gzip_refl(crc, decoded_.data(), produced);
      out.write(decoded_.data(), produced);
      if (step == Step::kMore && produced == 0 && codec.avail_in() == before)
        throw member_error(name, std::string("dados ") + Codec::kName +
                                     (left == 0 && before == 0 ? " truncados" : " danificados"));
    }
    check_crc(e, name, crc);
    return true;
  }

  [[noreturn]] void fail(Step step, const char* codec, const std::string& name) const {
    if (step == Step::kNoMemory)
      throw member_error(
          name, std::string("memória insuficiente para o ") + codec + ": " + strerror(ENOMEM));
    throw member_error(name, std::string("dados ") + codec + " danificados");
  }

  void check_crc(const Entry& e, const std::string& name, uint32_t crc) const {
    if (crc != e.crc) throw member_error(name, "CRC-32 não confere");
  }

  Input& input_;
  const std::string& zip_path_;
  std::vector<unsigned char> decoded_ = std::vector<unsigned char>(1 << 20);
  // Made once: isal_inflate_init() resets it for every member.
  std::unique_ptr<inflate_state> inflate_{new inflate_state};
};

}  // namespace

void extract_archive(const std::string& zip_path, const std::string& dest,
                     const std::string& kept_out) {
  Fd fd(open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("não foi possível abrir", zip_path, errno);
  // Only a hint for the kernel's read-ahead; without it reading is slower, not wrong.
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Input input(fd.get(), zip_path, 1 << 20);
  Reader reader(fd.get(), zip_path);
  const Directory directory = reader.locate(input);
  reader.check(directory, input);

  Extraction extraction(input, zip_path);
  std::string last_dir;
  Entry e;
  for (uint64_t at = 0; reader.read_entry(directory, at, e);) {
    bool utf8 = (e.flags & kFlagUtf8) != 0;
    if (utf8) {
      std::string shown = utf8_or_escaped(e.raw);
      if (shown != e.raw) throw extraction.member_error(shown, "o nome não é UTF-8 válido");
    }
    std::string rel = member_path(e.raw, utf8);
    std::string display = rel.empty() ? e.raw : rel;
    if (e.raw.find('\0') != std::string::npos)
      throw extraction.member_error(display, "nome com byte nulo");
    std::string target = path_join(dest, rel);
    if (target == kept_out) continue;
    if (!e.raw.empty() && e.raw.back() == '/') {
      extraction.data_offset(e, display);
      make_directories(target);
      continue;
    }
    if (rel.empty()) throw extraction.member_error(display, "o nome não tem componente");
    if ((e.flags & kFlagEncrypted) || e.method == kWinZipAes)
      throw extraction.member_error(display, "o membro está cifrado");
    if (e.method != kStored && e.method != kDeflate && e.method != kBzip2 && e.method != kLzma)
      throw extraction.member_error(
          display, "método de compressão " + std::to_string(e.method) + " não suportado");
    uint64_t data = extraction.data_offset(e, display);

    std::string parent = target.substr(0, target.rfind('/'));
    if (parent != last_dir) {
      make_directories(parent);
      last_dir = parent;
    }
    Fd out = create_regular_file(target);
    Output output{out.get(), target};
    // Some writers give an empty file a compressed stream of no bytes at all.
    if (e.method == kStored || (e.size == 0 && e.compressed_size == 0))
      extraction.copy_stored(e, data, display, output);
    else if (e.method == kDeflate)
      extraction.copy_deflate(e, data, display, output);
    else if (e.method == kBzip2)
      extraction.copy_bzip2(e, data, display, output);
    else if (e.method == kLzma)
      extraction.copy_lzma(e, data, display, output);
    if (output.written != e.size) throw extraction.member_error(display, "tamanho não confere");
    if (close(out.release()) != 0) fail_errno("não foi possível fechar", target, errno);
  }
}

}  // namespace marenlode
