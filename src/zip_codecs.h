// Decoding members' data: an adapter for each compression method over its
// codec (ISA-L, libbz2, liblzma, linked statically), one loop that drives
// every adapter, and one table of the methods read. A method is found in the
// table or refused by the same lookup.
#ifndef MARENLODE_ZIP_CODECS_H_
#define MARENLODE_ZIP_CODECS_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "zip_reader.h"

namespace marenlode {

// Where a member's decoded bytes go: write takes them in order, rewind goes
// back to none, for a member that is decoded again from its start.
// Functions rather than an interface, as ByteSource is a concrete class
// (zip_reader.h).
struct Sink {
  std::function<void(const unsigned char* data, size_t size)> write;
  std::function<void()> rewind;
};

// A row of the method table.
struct Method;

// The method that e's data is decoded by. Throws a member's ArchiveError
// when e is encrypted or its method is not in the table.
const Method& method_of(const Entry& e);

// Decodes members one after another, with buffers and codec state made
// once for all of them.
class Decoder {
 public:
  explicit Decoder(Window& input);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // e's data, whose first byte is at `at` in the input, decoded by method
  // into out. Throws a member's ArchiveError when the data do not decode
  // to exactly e's size and CRC-32.
  void decode(const Method& method, const Entry& e, uint64_t at, const Sink& out);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace marenlode

#endif  // MARENLODE_ZIP_CODECS_H_
