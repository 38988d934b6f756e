// The central directory alone gives every member's name, method, sizes,
// CRC-32 and place; the local header before the data only has to carry its
// signature and no encryption flag, since writers put placeholders in its
// other fields. Neither pass over the directory keeps it in memory: the
// overlap check keeps only where each member's record lies, a few bytes a
// member.
#include "zip_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace marenlode {

// -- refusals -----------------------------------------------------------------

ArchiveError::ArchiveError(Refusal code, bool about_member, std::string detail, Part part)
    : Error(""), code_(code), about_member_(about_member), part_(part), detail_(std::move(detail)) {
  word();
}

ArchiveError ArchiveError::archive(Refusal code, const std::string& zip, std::string detail) {
  ArchiveError e(code, false, std::move(detail));
  e.locate(zip, "");
  return e;
}

ArchiveError ArchiveError::member(Refusal code, std::string detail, Part part) {
  return ArchiveError(code, true, std::move(detail), part);
}

void ArchiveError::locate(const std::string& zip, const std::string& member) {
  zip_ = zip;
  if (about_member_) member_ = member;
  word();
}

// The one place where refusals are worded: a member's after its name and
// the archive's, an archive's after the archive's alone.
void ArchiveError::word() {
  std::string reason;
  switch (code_) {
    case Refusal::kDamaged:
      reason = !about_member_           ? "está danificado: " + detail_
               : part_ == Part::kHeader ? "cabeçalho " + detail_ + " inválido"
                                        : "dados " + detail_ + " danificados";
      break;
    case Refusal::kTruncated:
      reason = !about_member_           ? "está truncado"
               : part_ == Part::kHeader ? "cabeçalho " + detail_ + " truncado"
                                        : "dados " + detail_ + " truncados";
      break;
    case Refusal::kOverlap:
      reason = "está danificado: " + detail_;
      break;
    case Refusal::kLocalHeader:
      reason = "cabeçalho local inválido";
      break;
    case Refusal::kCrc:
      reason = "CRC-32 não confere";
      break;
    case Refusal::kSize:
      reason = "tamanho não confere";
      break;
    case Refusal::kUnsupportedMethod:
      reason = "método de compressão " + detail_ + " não suportado";
      break;
    case Refusal::kEncrypted:
      reason = "o membro está cifrado";
      break;
    case Refusal::kNameNotUtf8:
      reason = "o nome não é UTF-8 válido";
      break;
    case Refusal::kNameWithNul:
      reason = "nome com byte nulo";
      break;
    case Refusal::kNameWithoutComponent:
      reason = "o nome não tem componente";
      break;
    case Refusal::kOutOfMemory:
      reason = "memória insuficiente para o " + detail_ + ": " + strerror(ENOMEM);
      break;
  }
  message_ = about_member_ ? "não foi possível extrair " + quoted(member_) + " de " + quoted(zip_) +
                                 ": " + reason
                           : "o arquivo zip " + quoted(zip_) + " " + reason;
}

// -- byte sources ---------------------------------------------------------------

ByteSource::ByteSource(const std::string& path)
    : name_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_.get() < 0) {
    int err = errno;
    fail_errno("não foi possível abrir", path, err);
  }
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) {
    int err = errno;
    fail_errno("não foi possível examinar", path, err);
  }
  size_ = st.st_size;
  // Only a hint for the kernel's read-ahead; without it reading is slower, not wrong.
  posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

ByteSource::ByteSource(const unsigned char* data, size_t size, std::string name)
    : name_(std::move(name)), data_(data), size_(size) {}

size_t ByteSource::read_at(uint64_t offset, unsigned char* buffer, size_t n) {
  // By the descriptor, not the data: an empty source in memory may have no data.
  if (fd_.get() >= 0) {
    for (;;) {
      ssize_t got = pread(fd_.get(), buffer, n, offset);
      if (got >= 0) return got;
      int err = errno;
      if (err != EINTR) fail_errno("não foi possível ler", name_, err);
    }
  }
  if (offset >= size_) return 0;
  n = std::min<uint64_t>(n, size_ - offset);
  memcpy(buffer, data_ + offset, n);
  return n;
}

// -- the window -------------------------------------------------------------------

const unsigned char* Window::fetch(uint64_t offset, size_t need, uint64_t expect) {
  if (offset < start_ || offset - start_ + need > filled_) fill(offset, need, expect);
  return &window_[offset - start_];
}

std::pair<const unsigned char*, size_t> Window::next_bytes(uint64_t offset, uint64_t want) {
  if (offset < start_ || offset - start_ >= filled_) fill(offset, 1, want);
  size_t n = static_cast<size_t>(std::min<uint64_t>(want, filled_ - (offset - start_)));
  return {&window_[offset - start_], n};
}

void Window::fill(uint64_t offset, size_t need, uint64_t expect) {
  bool continues = offset >= start_ && offset <= start_ + filled_;
  size_t amount = continues ? window_.size()
                            : std::max<size_t>(need, std::min<uint64_t>(expect, window_.size()));
  start_ = offset;
  filled_ = 0;
  while (filled_ < amount) {
    size_t n = source_.read_at(offset + filled_, &window_[filled_], amount - filled_);
    if (n == 0) break;
    filled_ += n;
  }
  if (filled_ < need) throw ArchiveError::archive(Refusal::kTruncated, source_.name());
}

// -- the records ------------------------------------------------------------------

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kDigitalSignature = 0x05054b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

// The largest entry (46 bytes and its name, extra field and comment, each
// of a 16-bit length) fits in the directory's window.
constexpr size_t kDirectoryWindow = 256 << 10;
constexpr size_t kDataWindow = 1 << 20;

}  // namespace

Reader::Reader(ByteSource& source)
    : source_(source),
      data_(source, kDataWindow),
      directory_window_(source, kDirectoryWindow),
      directory_(locate()) {
  check();
}

ArchiveError Reader::damaged(const char* what) const {
  return ArchiveError::archive(Refusal::kDamaged, source_.name(), what);
}

// The directory, by the last end record whose comment fits in the file.
Reader::Directory Reader::locate() {
  Window& input = data_;
  const uint64_t size = source_.size();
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
bool Reader::read_entry(uint64_t& at, Entry& e) {
  const Directory& d = directory_;
  if (at == d.size) return false;
  const uint64_t left = d.size - at;
  const unsigned char* p = directory_window_.fetch(
      d.start + at, static_cast<size_t>(std::min<uint64_t>(left, 46)), left);
  // A digital signature record may close the directory.
  if (left >= 6 && le32(p) == kDigitalSignature && left == 6u + le16(p + 4)) return false;
  if (left < 46 || le32(p) != kCentralSignature)
    throw damaged("entrada do diretório central inválida");
  size_t name_size = le16(p + 28), extra_size = le16(p + 30);
  size_t entry_size = 46 + name_size + extra_size + le16(p + 32);
  if (left < entry_size) throw damaged("entrada do diretório central inválida");
  p = directory_window_.fetch(d.start + at, entry_size, left);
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
// counted, before anything is written. The directory's size is what counts;
// a writer without ZIP64 records stores the count modulo 65,536.
void Reader::check() {
  const Directory& d = directory_;
  Entry e;
  std::vector<Span> spans;
  // Every entry takes 46 bytes at least, so the directory's size bounds the
  // count that its end record may misstate.
  spans.reserve(d.size / 46);
  for (uint64_t at = 0; read_entry(at, e);) spans.push_back({e.local_offset, e.compressed_size});
  const uint64_t count = spans.size();
  if (d.count_is_wide ? count != d.count : count % 65536 != d.count % 65536)
    throw damaged("número de entradas não confere com o diretório central");
  check_spans(spans);
}

// Members share no byte, and none reaches into the directory: entries that
// point into one another's records would write one record's data many times
// over (a zip bomb without nesting). A span runs from the local header to
// the end of the compressed data; a data descriptor after it is not counted,
// and the local header's own lengths say where its data begins. Read in the
// order of the file, the local headers come out of the window a few per read.
void Reader::check_spans(std::vector<Span>& spans) {
  const uint64_t directory = directory_.start;
  if (!std::is_sorted(spans.begin(), spans.end())) std::sort(spans.begin(), spans.end());
  uint64_t free_from = 0;  // the first byte after the spans so far
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (s.start < free_from)
      throw ArchiveError::archive(Refusal::kOverlap, source_.name(), "membros sobrepostos");
    // The next header is likely within the window; a large member between
    // them makes the read of this header a small one.
    const uint64_t next = i + 1 < spans.size() ? spans[i + 1].start : directory;
    const uint64_t expect = next - s.start <= kDirectoryWindow ? directory - s.start : 30;
    const unsigned char* p = data_.fetch(s.start, 30, expect);
    const uint64_t data = s.start + 30 + le16(p + 26) + le16(p + 28);
    if (data > directory || s.compressed_size > directory - data)
      throw ArchiveError::archive(Refusal::kOverlap, source_.name(),
                                  "dados de um membro sobre o diretório central");
    free_from = data + s.compressed_size;
  }
}

bool Reader::next(Entry& e) { return read_entry(next_, e); }

uint64_t Reader::data_offset(const Entry& e) {
  // Local extra fields are often longer than the directory's copies.
  static constexpr uint64_t kLocalSlack = 1024;
  uint64_t expect = 30 + e.raw.size() + kLocalSlack + e.compressed_size;
  const unsigned char* p = data_.fetch(e.local_offset, 30, expect);
  if (le32(p) != kLocalSignature) throw ArchiveError::member(Refusal::kLocalHeader);
  if (le16(p + 6) & kFlagEncrypted) throw ArchiveError::member(Refusal::kEncrypted);
  return e.local_offset + 30 + le16(p + 26) + le16(p + 28);
}

}  // namespace marenlode
