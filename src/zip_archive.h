// Unpacking a zip archive: the launcher's own reader of the container and the
// codecs (ISA-L, libbz2, liblzma) linked into it. Only the first start, which
// finds no stamp, comes here.
#ifndef MARENLODE_ZIP_ARCHIVE_H_
#define MARENLODE_ZIP_ARCHIVE_H_

#include <string>

namespace marenlode {

// Extracts every member of the zip archive at zip_path under dest, which
// exists, in central directory order, except a member that would land at
// kept_out (a path under dest), which is skipped. Throws Error before
// writing anything when the archive's directory is damaged, and at the
// first member that cannot be extracted otherwise.
void extract_archive(const std::string& zip_path, const std::string& dest,
                     const std::string& kept_out);

// The relative path under which a member named raw (bytes as stored) lands:
// decoded by the UTF-8 flag or as code page 437, split at "/", with empty,
// "." and ".." components dropped. Empty when no component is left.
std::string member_path(const std::string& raw, bool utf8);

}  // namespace marenlode

#endif  // MARENLODE_ZIP_ARCHIVE_H_
