// Unpacking a zip archive into a directory: the members' names, the
// directories and the files written, over the reader (zip_reader.h) and the
// codecs (zip_codecs.h). Only the first start, which finds no stamp, comes
// here.
#ifndef MARENLODE_ZIP_EXTRACT_H_
#define MARENLODE_ZIP_EXTRACT_H_

#include <string>

#include "zip_reader.h"

namespace marenlode {

// Extracts every member of the archive that source holds under dest, which
// exists, in central directory order, except a member that would land at
// kept_out (a path under dest), also on a file system that folds names
// (lands_as), which is skipped. Throws ArchiveError before
// writing anything when the archive's directory is damaged, and at the
// first member that cannot be extracted otherwise (Error for a failed
// system call).
void extract_archive(ByteSource& source, const std::string& dest, const std::string& kept_out);

// Whether path lands at place on a file system that folds names as FAT and
// exFAT do (and ext4 with casefold, for ASCII): compared component by
// component, ASCII letters without case, the dots and spaces that end a
// component dropped.
bool lands_as(const std::string& path, const std::string& place);

// The relative path under which a member named raw (bytes as stored) lands:
// decoded by the UTF-8 flag or as code page 437, split at "/", with empty,
// "." and ".." components dropped. Empty when no component is left.
std::string member_path(const std::string& raw, bool utf8);

}  // namespace marenlode

#endif  // MARENLODE_ZIP_EXTRACT_H_
