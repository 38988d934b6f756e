// Reading a zip archive, and nothing else: the end records (and the ZIP64
// ones) locate the central directory, which is read and checked whole before
// any member is written (the count, the ZIP64 fields, that no member's record
// overlaps another or the directory), then read again entry by entry. The
// archive is a byte source, so tests and the fuzzer read one from memory.
// What is refused is an ArchiveError, whose code says why.
#ifndef MARENLODE_ZIP_READER_H_
#define MARENLODE_ZIP_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "util.h"

namespace marenlode {

// The records' little-endian fields.
inline uint16_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
inline uint32_t le32(const unsigned char* p) {
  return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
inline uint64_t le64(const unsigned char* p) {
  return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// A member's general-purpose flags.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;  // the name is UTF-8, not code page 437

// Why an archive or a member is refused.
enum class Refusal {
  kDamaged,               // a record or a member's data that does not read
  kTruncated,             // the file or a member's data ends too soon
  kOverlap,               // members share bytes, or one reaches into the directory (an archive's)
  kLocalHeader,           // a member's local header is not one
  kCrc,                   // the data's CRC-32 differs from the directory's
  kSize,                  // the data's size differs from the directory's
  kUnsupportedMethod,     // a compression method the launcher does not read
  kEncrypted,             // no password is ever given
  kNameNotUtf8,           // a name flagged UTF-8 that is not
  kNameWithNul,           // a name holding a NUL byte
  kNameWithoutComponent,  // a file's name that leaves no component to write
  kOutOfMemory,           // a codec could not allocate what it needs
};

// What of a member is damaged or truncated: the data its codec reads, or the
// header that comes before them (LZMA's).
enum class Part { kData, kHeader };

// A refused archive (about its own records) or member. The text is worded
// from the code, the archive's path and, for a member, its shown name, in
// one place (zip_reader.cc); detail is what the code's wording leaves open
// (the damaged record, the overlap, the codec, the method's number),
// and part which of a member a damaged or truncated one is about.
class ArchiveError : public Error {
 public:
  static ArchiveError archive(Refusal code, const std::string& zip, std::string detail = "");
  // The archive and the member's shown name are filled in by locate().
  static ArchiveError member(Refusal code, std::string detail = "", Part part = Part::kData);

  const char* what() const noexcept override { return message_.c_str(); }
  Refusal code() const { return code_; }
  bool about_member() const { return about_member_; }
  const std::string& member_name() const { return member_; }
  // Names the archive and, for a member's refusal, the member.
  void locate(const std::string& zip, const std::string& member);

 private:
  ArchiveError(Refusal code, bool about_member, std::string detail, Part part = Part::kData);
  void word();

  Refusal code_;
  bool about_member_;
  Part part_;
  std::string detail_, zip_, member_, message_;
};

// The bytes of an archive, read at any offset: a file, or memory. One
// concrete class rather than an interface: the sanitizers' check of every
// virtual call makes a system call of its own, which would come between a
// test's injected fault and the call it was meant for.
class ByteSource {
 public:
  // The file at path, opened for reading; throws Error when it cannot be
  // opened or examined.
  explicit ByteSource(const std::string& path);
  // size bytes at data (not copied), named name in messages.
  ByteSource(const unsigned char* data, size_t size, std::string name);

  // For messages: the archive's path.
  const std::string& name() const { return name_; }
  uint64_t size() const { return size_; }
  // Up to n bytes at offset into buffer; how many, 0 at the end. Throws
  // Error when the read fails.
  size_t read_at(uint64_t offset, unsigned char* buffer, size_t n);

 private:
  std::string name_;
  Fd fd_;                                // the file's, or -1 in memory
  const unsigned char* data_ = nullptr;  // in memory
  uint64_t size_;
};

// The source read through a window of large reads, so that the small
// records and most members come out of it without a read of their own. A
// read that continues the window refills all of it; one that jumps
// elsewhere (a directory not in data order) reads only what it expects to
// need there, so that scattered small members cost a small read each.
class Window {
 public:
  Window(ByteSource& source, size_t size) : source_(source), window_(size) {}

  ByteSource& source() const { return source_; }

  // The bytes [offset, offset + need) in one piece (need <= the window's
  // size); valid until the next call. expect is how much is likely to be
  // read from offset on. Throws when the source ends before.
  const unsigned char* fetch(uint64_t offset, size_t need, uint64_t expect);

  // The bytes from offset on that the window holds or can hold in one
  // read: between one and want of them. Throws at the end of the source.
  std::pair<const unsigned char*, size_t> next_bytes(uint64_t offset, uint64_t want);

 private:
  void fill(uint64_t offset, size_t need, uint64_t expect);

  ByteSource& source_;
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
  uint64_t local_offset;  // of the local header, in the source

  bool utf8() const { return (flags & kFlagUtf8) != 0; }
  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
};

// The central directory, located and checked when made; next() then reads
// it from the start, one entry at a time.
class Reader {
 public:
  // Throws ArchiveError when the end records or the directory are damaged,
  // the count disagrees, or members overlap.
  explicit Reader(ByteSource& source);

  // The next entry in directory order into e; false after the last.
  bool next(Entry& e);

  // Where e's data begins, by its local header, whose signature and
  // encryption flag are all that count of it besides the lengths of what
  // precedes the data. Throws a member's ArchiveError.
  uint64_t data_offset(const Entry& e);

  // The window through which members' data is read.
  Window& data() { return data_; }

 private:
  // Where the directory lies and what the end records say of it.
  // Self-extracting archives carry a stub before the archive proper; when
  // their offsets count from the archive's start, not the file's, the
  // directory is found right before the end record instead, and every
  // offset moves by the same amount.
  struct Directory {
    uint64_t start;  // in the source
    uint64_t size;
    uint64_t offset;  // as recorded; local headers lie before it
    uint64_t shift;   // added to every recorded offset
    uint64_t count;
    bool count_is_wide;  // from the ZIP64 end record, not the 16-bit field
  };
  // Where a member's record begins, and how much compressed data follows
  // its local header.
  struct Span {
    uint64_t start;
    uint64_t compressed_size;
    bool operator<(const Span& other) const { return start < other.start; }
  };

  ArchiveError damaged(const char* what) const;
  Directory locate();
  bool read_entry(uint64_t& at, Entry& e);
  void check();
  void check_spans(std::vector<Span>& spans);

  ByteSource& source_;
  Window data_;
  Window directory_window_;
  Directory directory_;
  uint64_t next_ = 0;  // where next() reads in the directory
};

}  // namespace marenlode

#endif  // MARENLODE_ZIP_READER_H_
