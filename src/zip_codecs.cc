// Every method's adapter gives its codec one face (start, give, step), so
// that one loop, in zlib's zpipe shape, drives them all and counts, checks
// and hands on what they produce. The codecs are linked statically: only a
// start that unpacks runs their pages.
#include "zip_codecs.h"

#include <bzlib.h>
#include <crc.h>
#include <igzip_lib.h>
#include <lzma.h>

#include <algorithm>
#include <string>
#include <vector>

namespace marenlode {

namespace {

// What one step of a decoder came to. kStartOver: the member is to be
// decoded again from its first byte (an LZMA dictionary proved too small).
enum class Step { kMore, kEnd, kDamaged, kNoMemory, kStartOver };

// The adapters. step() decodes from the input given so far into out and
// says how much it produced; last says that no more input will come;
// written is how much the member has produced before.
class Deflate {
 public:
  // With the decoder's inflate state, made once for every member.
  explicit Deflate(Decoder::State& decoder);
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
  explicit Bzip2(Decoder::State& /*decoder*/) : init_(BZ2_bzDecompressInit(&s_, 0, 0)) {}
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
        if (may_grow_ && written + *produced >= options_->dict_size) return Step::kStartOver;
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

// The end of a member's data: the CRC-32 first, then the size.
void finish(const Entry& e, uint64_t written, uint32_t crc) {
  if (crc != e.crc) throw ArchiveError::member(Refusal::kCrc);
  if (written != e.size) throw ArchiveError::member(Refusal::kSize);
}

}  // namespace

// One member being decoded: its entry, its method's name (for messages),
// where its data begins in the input, and where the output goes.
struct Job {
  const Entry& entry;
  const char* method;
  uint64_t at;
  const Sink& out;
};

struct Decoder::State {
  explicit State(Window& input) : input(input) {}

  // One member through its codec, in zlib's zpipe shape: input is given
  // whenever the codec has used up what it had, and the codec is stepped
  // again after the last input too, since it may still hold output that did
  // not fit. A step that neither takes input nor gives output ends the
  // member: truncated when all its input was given, damaged otherwise.
  // Returns false when the codec asks to start over.
  template <typename Codec>
  bool run(Codec& codec, const Job& job, uint64_t at, uint64_t left) {
    const Entry& e = job.entry;
    uint32_t crc = 0;
    uint64_t written = 0;
    for (Step step = codec.start(); step != Step::kEnd;) {
      if (step != Step::kMore)
        throw ArchiveError::member(
            step == Step::kNoMemory ? Refusal::kOutOfMemory : Refusal::kDamaged, job.method);
      if (codec.avail_in() == 0 && left > 0) {
        auto [data, n] = input.next_bytes(at, std::min<uint64_t>(left, UINT32_MAX));
        codec.give(data, n);
        at += n;
        left -= n;
      }
      size_t before = codec.avail_in(), produced = 0;
      step = codec.step(decoded.data(), decoded.size(), left == 0, written, &produced);
      if (step == Step::kStartOver) return false;
      if (produced > e.size - written) throw ArchiveError::member(Refusal::kSize);
      crc = crc32_gzip_refl(crc, decoded.data(), produced);
      job.out.write(decoded.data(), produced);
      written += produced;
      if (step == Step::kMore && produced == 0 && codec.avail_in() == before)
        throw ArchiveError::member(
            left == 0 && before == 0 ? Refusal::kTruncated : Refusal::kDamaged, job.method);
    }
    finish(e, written, crc);
    return true;
  }

  Window& input;
  std::vector<unsigned char> decoded = std::vector<unsigned char>(1 << 20);
  // Made once: isal_inflate_init() resets it for every member.
  std::unique_ptr<inflate_state> inflate{new inflate_state};
};

namespace {

void copy_stored(Decoder::State& s, const Job& job) {
  const Entry& e = job.entry;
  if (e.compressed_size != e.size) throw ArchiveError::member(Refusal::kSize);
  uint32_t crc = 0;
  uint64_t at = job.at;
  for (uint64_t left = e.size; left > 0;) {
    auto [data, n] = s.input.next_bytes(at, left);
    crc = crc32_gzip_refl(crc, data, n);
    job.out.write(data, n);
    at += n;
    left -= n;
  }
  finish(e, e.size, crc);
}

Deflate::Deflate(Decoder::State& decoder) : s_(decoder.inflate.get()) { isal_inflate_init(s_); }

// A method whose data is one stream of its codec.
template <typename Codec>
void decode_stream(Decoder::State& s, const Job& job) {
  Codec codec(s);
  s.run(codec, job, job.at, job.entry.compressed_size);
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
void decode_lzma(Decoder::State& s, const Job& job) {
  static constexpr uint64_t kFirstDictionary = 8 << 20;
  const Entry& e = job.entry;
  if (e.compressed_size < 9)
    throw ArchiveError::member(Refusal::kTruncated, job.method, Part::kHeader);
  const unsigned char* header = s.input.fetch(job.at, 9, e.compressed_size);
  if (le16(header + 2) != 5 || header[4] >= 9 * 5 * 5)
    throw ArchiveError::member(Refusal::kDamaged, job.method, Part::kHeader);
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
    if (s.run(codec, job, job.at + 9, e.compressed_size - 9)) return;
    dictionary = std::min(needed, dictionary * 2);
    job.out.rewind();
  }
}

}  // namespace

// The methods read: zip's method number, the name that messages give, and
// the adapter.
struct Method {
  uint16_t id;
  const char* name;
  void (*decode)(Decoder::State& s, const Job& job);
};

static constexpr Method kMethods[] = {
    {0, "stored", copy_stored},
    {8, "deflate", decode_stream<Deflate>},
    {12, "bzip2", decode_stream<Bzip2>},
    {14, "LZMA", decode_lzma},
};

const Method& method_of(const Entry& e) {
  // WinZip's AES puts its records under a method of its own, the real one
  // in an extra field.
  static constexpr uint16_t kWinZipAes = 99;
  if (e.encrypted() || e.method == kWinZipAes) throw ArchiveError::member(Refusal::kEncrypted);
  for (const Method& m : kMethods)
    if (m.id == e.method) return m;
  throw ArchiveError::member(Refusal::kUnsupportedMethod, std::to_string(e.method));
}

Decoder::Decoder(Window& input) : state_(new State(input)) {}

Decoder::~Decoder() = default;

void Decoder::decode(const Method& method, const Entry& e, uint64_t at, const Sink& out) {
  // Some writers give an empty file a compressed stream of no bytes at all.
  if (e.size == 0 && e.compressed_size == 0) return finish(e, 0, 0);
  method.decode(*state_, Job{e, method.name, at, out});
}

}  // namespace marenlode
