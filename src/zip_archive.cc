// The zip archive is read here, by the launcher's own reader: the end record
// (and the ZIP64 one) locates the central directory, which is read and
// checked whole before any member is written; then the members are streamed
// in its order, from one read-ahead window through fixed buffers, so that
// memory stays flat whatever the archive holds. The directory gives every
// member's name, method, sizes, CRC-32 and place; the local header before
// the data must carry its signature and agree with the directory on the
// name, the method and encryption. The codecs are linked statically: only a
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
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kStored = 0, kDeflate = 8, kBzip2 = 12, kLzma = 14, kWinZipAes = 99;

uint16_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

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

// The archive file, read through one window of large preads: the small
// records and most members come out of it without a system call of their own.
class Input {
 public:
  static constexpr size_t kWindow = 1 << 20;

  Input(int fd, const std::string& path) : fd_(fd), path_(path) {
    struct stat st;
    if (fstat(fd, &st) != 0) fail_errno("não foi possível examinar", path, errno);
    size_ = st.st_size;
    // Only a hint for the kernel's read-ahead; without it reading is slower, not wrong.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  uint64_t size() const { return size_; }

  // The bytes [offset, offset + need) in one piece (need <= kWindow); valid
  // until the next call. Throws when the file ends before.
  const unsigned char* fetch(uint64_t offset, size_t need) {
    if (offset < start_ || offset - start_ + need > filled_) fill(offset, need);
    return &window_[offset - start_];
  }

  // Between one and want bytes from offset; throws at the end of the file.
  std::pair<const unsigned char*, size_t> some(uint64_t offset, uint64_t want) {
    if (offset < start_ || offset - start_ >= filled_) fill(offset, 1);
    size_t n = static_cast<size_t>(std::min<uint64_t>(want, filled_ - (offset - start_)));
    return {&window_[offset - start_], n};
  }

  // size bytes from offset into out, past the window.
  void read(uint64_t offset, unsigned char* out, size_t size) {
    while (size > 0) {
      ssize_t n = pread(fd_, out, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno("não foi possível ler", path_, errno);
      if (n == 0) truncated();
      out += n;
      size -= n;
      offset += n;
    }
  }

  [[noreturn]] void truncated() const {
    throw Error("o arquivo zip " + quoted(path_) + " está truncado");
  }

 private:
  void fill(uint64_t offset, size_t need) {
    start_ = offset;
    filled_ = 0;
    while (filled_ < kWindow) {
      ssize_t n = pread(fd_, &window_[filled_], kWindow - filled_, offset + filled_);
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
  std::vector<unsigned char> window_ = std::vector<unsigned char>(kWindow);
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// The central directory, by the last end record whose comment fits in the
// file. Self-extracting archives carry a stub before the archive proper; when
// their offsets count from the archive's start, not the file's, the directory
// is found right before the end record instead, and every offset moves by the
// same amount.
std::vector<Entry> read_directory(Input& input, const std::string& path) {
  auto damaged = [&path](const char* what) {
    return Error("o arquivo zip " + quoted(path) + " está danificado: " + what);
  };
  const uint64_t size = input.size();
  if (size < 22) throw damaged("sem fim do diretório central");
  const size_t tail_size = size < 65557 ? size : 65557;
  const unsigned char* tail = input.fetch(size - tail_size, tail_size);
  size_t end = tail_size - 22 + 1;
  for (; end > 0; --end) {
    const unsigned char* p = &tail[end - 1];
    if (le32(p) == kEndSignature && end - 1 + 22 + le16(p + 20) <= tail_size) break;
  }
  if (end == 0) throw damaged("sem fim do diretório central");
  uint64_t record = size - tail_size + end - 1;
  const unsigned char* eocd = &tail[end - 1];
  uint64_t count = le16(eocd + 10), cd_size = le32(eocd + 12), cd_offset = le32(eocd + 16);
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && record >= 20) {
    const unsigned char* locator = input.fetch(record - 20, 20);
    if (le32(locator) == kZip64LocatorSignature) {
      // The ZIP64 end record is where the locator says, or, behind a stub
      // that the offsets do not count, right before the locator.
      auto zip64_end_at = [&](uint64_t at) {
        return at <= record - 20 && record - 20 - at >= 56 &&
               le32(input.fetch(at, 56)) == kZip64EndSignature;
      };
      uint64_t at = le64(locator + 8);
      if (!zip64_end_at(at)) {
        at = record - 20 - std::min<uint64_t>(record - 20, 56);
        if (!zip64_end_at(at)) throw damaged("registro ZIP64 inválido");
      }
      const unsigned char* zip64 = input.fetch(at, 56);
      count = le64(zip64 + 32);
      cd_size = le64(zip64 + 40);
      cd_offset = le64(zip64 + 48);
      record = at;
    }
  }
  if (cd_size > record || cd_offset > record - cd_size)
    throw damaged("diretório central fora do arquivo");
  // Every entry takes 46 bytes at least; a count beyond that is a lie that
  // must not size anything.
  if (count > cd_size / 46) throw damaged("número de entradas inválido");

  std::vector<unsigned char> cd(cd_size);
  uint64_t cd_start = cd_offset;
  input.read(cd_start, cd.data(), cd.size());
  if (cd_size >= 4 && le32(cd.data()) != kCentralSignature && cd_offset != record - cd_size) {
    cd_start = record - cd_size;
    input.read(cd_start, cd.data(), cd.size());
  }
  const uint64_t shift = cd_start - cd_offset;

  std::vector<Entry> entries;
  entries.reserve(count);
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < 46 || le32(&cd[at]) != kCentralSignature)
      throw damaged("entrada do diretório central inválida");
    const unsigned char* p = &cd[at];
    size_t name_size = le16(p + 28), extra_size = le16(p + 30);
    size_t entry_size = 46 + name_size + extra_size + le16(p + 32);
    if (cd.size() - at < entry_size) throw damaged("entrada do diretório central inválida");
    Entry e{std::string(reinterpret_cast<const char*>(p + 46), name_size),
            le16(p + 8),
            le16(p + 10),
            le32(p + 16),
            le32(p + 20),
            le32(p + 24),
            le32(p + 42)};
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
    // cannot be read, and nothing is written before that is known.
    if (e.local_offset > cd_offset || cd_offset - e.local_offset < 30)
      throw damaged("entrada do diretório central aponta para fora dos dados");
    e.local_offset += shift;
    entries.push_back(std::move(e));
    at += entry_size;
  }
  return entries;
}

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
      if (data_lost(errno)) fail_errno("não foi possível gravar em disco", path, errno);
      hints = false;
    }
    handed_to_writeback = written;
  }
};

class Extraction {
 public:
  Extraction(Input& input, const std::string& zip_path) : input_(input), zip_path_(zip_path) {}

  Error member_error(const std::string& name, const std::string& what) const {
    return Error("não foi possível extrair " + quoted(name) + " de " + quoted(zip_path_) + ": " +
                 what);
  }

  // Where the member's data begins, after its local header has been checked
  // against the directory.
  uint64_t data_offset(const Entry& e, const std::string& name) {
    const unsigned char* p = input_.fetch(e.local_offset, 30);
    if (le32(p) != kLocalSignature) throw member_error(name, "cabeçalho local inválido");
    uint16_t flags = le16(p + 6), method = le16(p + 8);
    size_t name_size = le16(p + 26), extra_size = le16(p + 28);
    if (flags & kFlagEncrypted) throw member_error(name, "o membro está cifrado");
    if (method != e.method || name_size != e.raw.size() ||
        memcmp(input_.fetch(e.local_offset + 30, name_size), e.raw.data(), name_size) != 0)
      throw member_error(name, "o cabeçalho local não confere com o diretório central");
    return e.local_offset + 30 + name_size + extra_size;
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

  // ISA-L computes the CRC-32 as it inflates.
  void copy_deflate(const Entry& e, uint64_t at, const std::string& name, Output& out) {
    inflate_state* state = inflate_.get();
    isal_inflate_init(state);
    state->crc_flag = ISAL_GZIP_NO_HDR;
    uint64_t left = e.compressed_size;
    while (state->block_state != ISAL_BLOCK_FINISH) {
      if (state->avail_in == 0) {
        if (left == 0) throw member_error(name, "dados deflate truncados");
        auto [data, n] = input_.some(at, std::min<uint64_t>(left, UINT32_MAX));
        state->next_in = const_cast<uint8_t*>(data);
        state->avail_in = static_cast<uint32_t>(n);
        at += n;
        left -= n;
      }
      state->next_out = decoded_.data();
      state->avail_out = decoded_.size();
      if (isal_inflate(state) < 0) throw member_error(name, "dados deflate danificados");
      write_decoded(e, name, decoded_.size() - state->avail_out, out);
    }
    check_crc(e, name, state->crc);
  }

  void copy_bzip2(const Entry& e, uint64_t at, const std::string& name, Output& out) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
      throw member_error(name, "não foi possível iniciar o bzip2");
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&stream, BZ2_bzDecompressEnd);
    uint32_t crc = 0;
    uint64_t left = e.compressed_size;
    for (;;) {
      if (stream.avail_in == 0) {
        if (left == 0) throw member_error(name, "dados bzip2 truncados");
        auto [data, n] = input_.some(at, std::min<uint64_t>(left, UINT32_MAX));
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        stream.avail_in = static_cast<unsigned>(n);
        at += n;
        left -= n;
      }
      stream.next_out = reinterpret_cast<char*>(decoded_.data());
      stream.avail_out = decoded_.size();
      int ret = BZ2_bzDecompress(&stream);
      if (ret != BZ_OK && ret != BZ_STREAM_END) throw member_error(name, "dados bzip2 danificados");
      size_t produced = decoded_.size() - stream.avail_out;
      crc = crc32_gzip_refl(crc, decoded_.data(), produced);
      write_decoded(e, name, produced, out);
      if (ret == BZ_STREAM_END) break;
    }
    check_crc(e, name, crc);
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
    const unsigned char* header = input_.fetch(at, 9);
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
      if (decode_lzma(e, at + 9, name, options, dictionary < needed, out)) return;
      dictionary = std::min(needed, dictionary * 2);
      out.rewind();
    }
  }

 private:
  // One attempt at an LZMA member; false when the dictionary proved too
  // small (only asked when may_grow).
  bool decode_lzma(const Entry& e, uint64_t at, const std::string& name, lzma_options_lzma& options,
                   bool may_grow, Output& out) {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
      throw member_error(name, "propriedades LZMA não suportadas");
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&stream, lzma_end);
    uint64_t left = e.compressed_size - 9;
    uint32_t crc = 0;
    for (;;) {
      if (stream.avail_in == 0 && left > 0) {
        auto [data, n] = input_.some(at, left);
        stream.next_in = data;
        stream.avail_in = n;
        at += n;
        left -= n;
      }
      stream.next_out = decoded_.data();
      stream.avail_out = decoded_.size();
      lzma_ret ret = lzma_code(&stream, left == 0 && stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      size_t produced = decoded_.size() - stream.avail_out;
      crc = crc32_gzip_refl(crc, decoded_.data(), produced);
      write_decoded(e, name, produced, out);
      if (ret == LZMA_STREAM_END) break;
      if (ret == LZMA_DATA_ERROR && may_grow && out.written >= options.dict_size) return false;
      if (ret != LZMA_OK) throw member_error(name, "dados LZMA danificados");
    }
    check_crc(e, name, crc);
    return true;
  }

  // Output beyond the recorded size is refused as it comes, so a member
  // cannot fill the disk with more than the directory announced.
  void write_decoded(const Entry& e, const std::string& name, size_t n, Output& out) {
    if (n > e.size - out.written) throw member_error(name, "tamanho não confere");
    out.write(decoded_.data(), n);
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

void extract_archive(const std::string& zip_path, const std::string& dest) {
  Fd fd(open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("não foi possível abrir", zip_path, errno);
  Input input(fd.get(), zip_path);
  const std::vector<Entry> entries = read_directory(input, zip_path);

  Extraction extraction(input, zip_path);
  std::string last_dir;
  for (const Entry& e : entries) {
    std::string rel = member_path(e.raw, (e.flags & kFlagUtf8) != 0);
    std::string display = rel.empty() ? e.raw : rel;
    if (e.raw.find('\0') != std::string::npos)
      throw extraction.member_error(display, "nome com byte nulo");
    std::string target = path_join(dest, rel);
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
    uint64_t at = extraction.data_offset(e, display);

    std::string parent = target.substr(0, target.rfind('/'));
    if (parent != last_dir) {
      make_directories(parent);
      last_dir = parent;
    }
    Fd out = create_regular_file(target);
    Output output{out.get(), target};
    if (e.method == kDeflate)
      extraction.copy_deflate(e, at, display, output);
    else if (e.method == kBzip2)
      extraction.copy_bzip2(e, at, display, output);
    else if (e.method == kLzma)
      extraction.copy_lzma(e, at, display, output);
    else
      extraction.copy_stored(e, at, display, output);
    if (output.written != e.size) throw extraction.member_error(display, "tamanho não confere");
    if (close(out.release()) != 0) fail_errno("não foi possível fechar", target, errno);
  }
}

}  // namespace marenlode
