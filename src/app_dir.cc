// The data directory and the application in it. The data directory is
// created under XDG_DATA_HOME (or ~/.local/share), else privately in the
// temporary directory. The bundle is unpacked into app_v100 once; the stamp
// file, written only after a complete and flushed unpacking, says so, and a
// start that finds it does nothing else here. The zip stack is loaded with
// dlopen on that first start only.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>

#include "steps.h"
#include "util.h"

namespace marenlode {

static std::string home_directory() {
  if (const char* home = getenv("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "~";
}

// The lexically normalised absolute form of path.
static std::string absolute_normalised(const std::string& path, const std::string& cwd) {
  std::vector<std::string> parts;
  for (std::string& part : path_components(path[0] == '/' ? path : cwd + "/" + path)) {
    if (part != "..")
      parts.push_back(std::move(part));
    else if (!parts.empty())
      parts.pop_back();
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Whether a file can be created and written in dir; returns the error
// otherwise. O_TMPFILE leaves no name behind; file systems without it get a
// named file that is unlinked at once.
static int usable_directory_error(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    std::string name = path_join(dir, ".marenlode-XXXXXX");
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return errno;
  int err = write(fd, "", 1) == 1 ? 0 : errno;
  close(fd);
  return err;
}

static std::string temporary_directory() {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = getenv(name);
    if (value && *value) candidates.emplace_back(value);
  }
  candidates.insert(candidates.end(), {"/tmp", "/var/tmp", "/usr/tmp", "."});
  char cwd_buffer[4096];
  std::string cwd = getcwd(cwd_buffer, sizeof cwd_buffer) ? cwd_buffer : "";
  std::string last_path;
  int last_err = 0;
  for (const std::string& candidate : candidates) {
    if (candidate[0] != '/' && cwd.empty()) continue;
    std::string dir = absolute_normalised(candidate, cwd);
    int err = usable_directory_error(dir);
    if (err == 0) return dir;
    last_path = dir;
    last_err = err;
  }
  throw Error("nenhum diretório temporário utilizável; o último tentado foi " + quoted(last_path) +
              ": " + strerror(last_err));
}

static std::string fallback_data_root() {
  std::string fallback = path_join(temporary_directory(), "Marenlode");
  struct stat st;
  if (lstat(fallback.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) fail_errno("não foi possível examinar", fallback, err);
    // The temporary directory exists, so only the last component is missing.
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
      fail_errno("não foi possível criar o diretório", fallback, errno);
    if (lstat(fallback.c_str(), &st) != 0) fail_errno("não foi possível examinar", fallback, errno);
  }
  const char* problem = nullptr;
  if (S_ISLNK(st.st_mode))
    problem = "é um link simbólico";
  else if (!S_ISDIR(st.st_mode))
    problem = "não é um diretório";
  else if (st.st_uid != geteuid())
    problem = "pertence a outro usuário";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    problem = "permite escrita ao grupo ou a outros";
  if (problem) throw Error("o diretório de dados alternativo " + quoted(fallback) + " " + problem);
  return fallback;
}

std::string _data_root() {
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    base = xdg;
  } else {
    std::string home = home_directory();
    while (!home.empty() && home.back() == '/') home.pop_back();
    base = home + "/.local/share";
  }
  std::string data_root = path_join(base, "Marenlode");
  try {
    make_directories(data_root);
    return data_root;
  } catch (const Error&) {
    // Whatever stopped the usual place, the private fallback is next.
  }
  return fallback_data_root();
}

static std::string own_directory() {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
    if (n < 0) fail_errno("não foi possível ler", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(n);
      break;
    }
    target.resize(target.size() * 2);
  }
  return target.substr(0, target.rfind('/') + 1);
}

std::string _bundle_zip() {
  const std::string package_dir = MARENLODE_PACKAGE_DIR;
  if (!package_dir.empty()) {
    std::string packaged = path_join(package_dir, "app_bundle.zip");
    if (is_regular_file(packaged)) return packaged;
  }
  return path_join(own_directory(), "app_bundle.zip");
}

static void write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("não foi possível escrever", path, errno);
    }
    data += n;
    size -= n;
  }
}

// The stamp is written into an unnamed file and linked into place once it
// holds "ok" and is on disk, so that a start killed at any point leaves
// either no stamp or a complete one. File systems without O_TMPFILE, and a
// name already taken (a dangling link), get the plain create-and-write.
static void write_stamp(int dir_fd, const std::string& app_dir, const std::string& stamp) {
  Fd file(open(app_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  bool unnamed = file.get() >= 0;
  if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR)
    fail_errno("não foi possível criar", stamp, errno);
  if (unnamed) {
    write_all(file.get(), "ok", 2, stamp);
    if (fsync(file.get()) != 0) fail_errno("não foi possível gravar em disco", stamp, errno);
    std::string proc_path = "/proc/self/fd/" + std::to_string(file.get());
    if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, stamp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) fail_errno("não foi possível criar", stamp, errno);
      unnamed = false;
    }
  }
  if (!unnamed) {
    file = Fd(open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (file.get() < 0) fail_errno("não foi possível criar", stamp, errno);
    write_all(file.get(), "ok", 2, stamp);
    if (fsync(file.get()) != 0) fail_errno("não foi possível gravar em disco", stamp, errno);
  }
  if (close(file.release()) != 0) fail_errno("não foi possível fechar", stamp, errno);
  if (fsync(dir_fd) != 0) fail_errno("não foi possível gravar em disco", app_dir, errno);
}

std::string _ensure_app_extracted(const std::string& data_root) {
  std::string app_dir = path_join(data_root, "app_v100");
  std::string stamp = path_join(app_dir, ".extracted_v100_2");
  if (is_regular_file(stamp)) return app_dir;
  make_directories(app_dir);

  // Launchers starting together take turns here, so none rewrites files that
  // another one's application may already be running. The lock sits on the
  // directory itself and writes nothing.
  Fd dir = lock_directory(app_dir);
  if (is_regular_file(stamp)) return app_dir;

  std::string bzip = _bundle_zip();
  if (!is_regular_file(bzip)) return app_dir;
  extract_archive(bzip, app_dir);

  // The stamp certifies what is on disk, so the members reach the disk
  // before it does, and the stamp itself after.
  if (syncfs(dir.get()) != 0) fail_errno("não foi possível gravar em disco", app_dir, errno);
  write_stamp(dir.get(), app_dir, stamp);
  return app_dir;
}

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

// The few libzip, liblzma and ISA-L entry points the unpacking uses,
// resolved at once when the first unpacking needs them. ISA-L inflates
// deflate members more than twice as fast as the zlib inside libzip.
struct ZipStack {
  decltype(&::zip_fdopen) fdopen;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_discard) discard;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_file_strerror) file_strerror;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::lzma_raw_decoder) lzma_raw_decoder;
  decltype(&::lzma_code) lzma_code;
  decltype(&::lzma_end) lzma_end;
  decltype(&::lzma_crc32) lzma_crc32;
  decltype(&::isal_inflate_init) isal_inflate_init;
  decltype(&::isal_inflate) isal_inflate;
};

void* open_library(const char* name) {
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library)
    throw Error("não foi possível carregar a biblioteca " + quoted(name) + ": " + dlerror());
  return library;
}

template <typename T>
void resolve(void* library, const char* library_name, const char* symbol, T& out) {
  out = reinterpret_cast<T>(dlsym(library, symbol));
  if (!out) throw Error("a biblioteca " + quoted(library_name) + " não tem " + quoted(symbol));
}

const ZipStack& zip_stack() {
  static ZipStack stack;
  static bool loaded = false;
  if (loaded) return stack;
  void* zip = open_library("libzip.so.4");
  void* lzma = open_library("liblzma.so.5");
  void* isal = open_library("libisal.so.2");
#define ZIP_SYMBOL(field) resolve(zip, "libzip.so.4", "zip_" #field, stack.field)
  ZIP_SYMBOL(fdopen);
  ZIP_SYMBOL(get_num_entries);
  ZIP_SYMBOL(stat_index);
  ZIP_SYMBOL(fopen_index);
  ZIP_SYMBOL(fread);
  ZIP_SYMBOL(fclose);
  ZIP_SYMBOL(discard);
  ZIP_SYMBOL(strerror);
  ZIP_SYMBOL(file_strerror);
  ZIP_SYMBOL(error_init_with_code);
  ZIP_SYMBOL(error_strerror);
  ZIP_SYMBOL(error_fini);
#undef ZIP_SYMBOL
#define LZMA_SYMBOL(field) resolve(lzma, "liblzma.so.5", #field, stack.field)
  LZMA_SYMBOL(lzma_raw_decoder);
  LZMA_SYMBOL(lzma_code);
  LZMA_SYMBOL(lzma_end);
  LZMA_SYMBOL(lzma_crc32);
#undef LZMA_SYMBOL
  resolve(isal, "libisal.so.2", "isal_inflate_init", stack.isal_inflate_init);
  resolve(isal, "libisal.so.2", "isal_inflate", stack.isal_inflate);
  loaded = true;
  return stack;
}

uint16_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

struct CentralName {
  std::string raw;
  bool utf8;
  bool encrypted;
  uint16_t method;
  uint32_t crc;
};

void read_exact(int fd, void* buffer, size_t size, uint64_t offset, const std::string& path) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("não foi possível ler", path, errno);
    if (n == 0) throw Error("o arquivo zip " + quoted(path) + " está truncado");
    out += n;
    size -= n;
    offset += n;
  }
}

// The members' stored names and flags, in central directory order. libzip
// hides both: it swaps in names from Info-ZIP's Unicode path field and never
// shows the general purpose flags, so the names are read here, by the rule
// of bit 11 alone.
std::vector<CentralName> read_central_names(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail_errno("não foi possível examinar", path, errno);
  auto damaged = [&path](const char* what) {
    return Error("o arquivo zip " + quoted(path) + " está danificado: " + what);
  };
  const uint64_t size = st.st_size;
  if (size < 22) throw damaged("sem fim do diretório central");
  size_t tail_size = size < 65557 ? size : 65557;
  std::vector<unsigned char> tail(tail_size);
  read_exact(fd, tail.data(), tail_size, size - tail_size, path);
  size_t end = tail_size - 22 + 1;
  for (; end > 0; --end) {
    const unsigned char* p = &tail[end - 1];
    if (le32(p) == 0x06054b50 && end - 1 + 22 + le16(p + 20) <= tail_size) break;
  }
  if (end == 0) throw damaged("sem fim do diretório central");
  uint64_t record = size - tail_size + end - 1;
  const unsigned char* eocd = &tail[end - 1];
  uint64_t count = le16(eocd + 10), cd_size = le32(eocd + 12), cd_offset = le32(eocd + 16);
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    unsigned char locator[20], zip64[56];
    if (record >= 20) {
      read_exact(fd, locator, 20, record - 20, path);
      if (le32(locator) == 0x07064b50 && le64(locator + 8) + 56 <= size) {
        record = le64(locator + 8);
        read_exact(fd, zip64, 56, record, path);
        if (le32(zip64) != 0x06064b50) throw damaged("registro ZIP64 inválido");
        count = le64(zip64 + 32);
        cd_size = le64(zip64 + 40);
        cd_offset = le64(zip64 + 48);
      }
    }
  }
  if (cd_size > record) throw damaged("diretório central fora do arquivo");
  // Self-extracting archives carry a stub before the archive proper; their
  // offsets then count from the archive's start, not the file's.
  if (cd_offset + cd_size > record) cd_offset = record - cd_size;
  std::vector<unsigned char> cd(cd_size);
  read_exact(fd, cd.data(), cd_size, cd_offset, path);
  if (cd_size >= 4 && le32(cd.data()) != 0x02014b50 && record - cd_size != cd_offset) {
    cd_offset = record - cd_size;
    read_exact(fd, cd.data(), cd_size, cd_offset, path);
  }
  std::vector<CentralName> names;
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50)
      throw damaged("entrada do diretório central inválida");
    uint16_t flags = le16(&cd[at + 8]);
    size_t name_size = le16(&cd[at + 28]);
    size_t entry_size = 46 + name_size + le16(&cd[at + 30]) + le16(&cd[at + 32]);
    if (at + entry_size > cd.size()) throw damaged("entrada do diretório central inválida");
    names.push_back({std::string(reinterpret_cast<char*>(&cd[at + 46]), name_size),
                     (flags & 0x0800) != 0, (flags & 0x0001) != 0, le16(&cd[at + 10]),
                     le32(&cd[at + 16])});
    at += entry_size;
  }
  return names;
}

// The archive, discarded (never written back) however extraction ends.
struct ArchiveCloser {
  const ZipStack* zip;
  void operator()(zip_t* archive) const { zip->discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
  const ZipStack* zip;
  void operator()(zip_file_t* file) const { zip->fclose(file); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

// A member's file being written. Write-back starts every few MiB and at the
// end, so that the syncfs() before the stamp finds little left to write.
struct Output {
  static constexpr uint64_t kWritebackEvery = 8 << 20;
  int fd;
  const std::string& path;
  uint64_t written = 0;
  uint64_t handed_to_writeback = 0;

  void write(const char* data, size_t size) {
    write_all(fd, data, size, path);
    written += size;
    if (written - handed_to_writeback >= kWritebackEvery) start_writeback();
  }

  void start_writeback() {
    if (written == handed_to_writeback) return;
    if (sync_file_range(fd, handed_to_writeback, written - handed_to_writeback,
                        SYNC_FILE_RANGE_WRITE) != 0)
      fail_errno("não foi possível gravar em disco", path, errno);
    handed_to_writeback = written;
  }
};

struct Extraction {
  const ZipStack& zip;
  zip_t* archive;
  const std::string& zip_path;
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  std::vector<char> decoded = std::vector<char>(256 * 1024);
  // Made once: isal_inflate_init() resets it for every member.
  std::unique_ptr<inflate_state> inflate{new inflate_state};

  Error member_error(const std::string& name, const std::string& what) const {
    return Error("não foi possível extrair " + quoted(name) + " de " + quoted(zip_path) + ": " +
                 what);
  }

  Member open_member(zip_uint64_t index, zip_flags_t flags, const std::string& name) const {
    Member member(zip.fopen_index(archive, index, flags), MemberCloser{&zip});
    if (!member) throw member_error(name, zip.strerror(archive));
    return member;
  }

  size_t read_member(zip_file_t* member, char* out, size_t size, const std::string& name) const {
    zip_int64_t n = zip.fread(member, out, size);
    if (n < 0) throw member_error(name, zip.file_strerror(member));
    return static_cast<size_t>(n);
  }

  // Stored and bzip2 members: libzip decompresses and checks the CRC-32 when
  // the data ends.
  void copy_plain(zip_uint64_t index, const std::string& name, Output& out) {
    Member member = open_member(index, 0, name);
    while (size_t n = read_member(member.get(), buffer.data(), buffer.size(), name))
      out.write(buffer.data(), n);
  }

  // Deflate members: the raw stream through ISA-L, which computes the CRC-32
  // as it goes.
  void copy_deflate(zip_uint64_t index, const std::string& name, uint32_t expected_crc,
                    Output& out) {
    Member member = open_member(index, ZIP_FL_COMPRESSED, name);
    inflate_state* state = inflate.get();
    zip.isal_inflate_init(state);
    state->crc_flag = ISAL_GZIP_NO_HDR;
    bool input_done = false;
    while (state->block_state != ISAL_BLOCK_FINISH) {
      if (state->avail_in == 0) {
        if (input_done) throw member_error(name, "dados deflate truncados");
        size_t n = read_member(member.get(), buffer.data(), buffer.size(), name);
        state->next_in = reinterpret_cast<uint8_t*>(buffer.data());
        state->avail_in = n;
        input_done = n == 0;
      }
      state->next_out = reinterpret_cast<uint8_t*>(decoded.data());
      state->avail_out = decoded.size();
      if (zip.isal_inflate(state) < 0) throw member_error(name, "dados deflate danificados");
      out.write(decoded.data(), decoded.size() - state->avail_out);
    }
    if (state->crc != expected_crc) throw member_error(name, "CRC-32 não confere");
  }

  // libzip cannot decompress LZMA here, so the raw member goes through
  // liblzma: a 4-byte header (version, properties size), the 5-byte LZMA
  // properties, then the LZMA1 stream, with or without an end marker.
  void copy_lzma(zip_uint64_t index, const std::string& name, uint64_t size, uint32_t expected_crc,
                 Output& out) {
    Member member = open_member(index, ZIP_FL_COMPRESSED, name);
    unsigned char header[9];
    size_t got = 0;
    while (got < sizeof header) {
      size_t n = read_member(member.get(), reinterpret_cast<char*>(header) + got,
                             sizeof header - got, name);
      if (n == 0) throw member_error(name, "cabeçalho LZMA truncado");
      got += n;
    }
    if (le16(header + 2) != 5 || header[4] >= 9 * 5 * 5)
      throw member_error(name, "cabeçalho LZMA inválido");
    lzma_options_lzma options{};
    options.lc = header[4] % 9;
    options.lp = header[4] / 9 % 5;
    options.pb = header[4] / 45;
    // No match reaches further back than the member's own output, so a
    // dictionary larger than that is never needed and is not allocated.
    options.dict_size = static_cast<uint32_t>(
        std::min<uint64_t>(le32(header + 5), std::max<uint64_t>(size, LZMA_DICT_SIZE_MIN)));
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(size);
    options.ext_size_high = static_cast<uint32_t>(size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (zip.lzma_raw_decoder(&stream, filters) != LZMA_OK)
      throw member_error(name, "propriedades LZMA não suportadas");
    std::unique_ptr<lzma_stream, decltype(zip.lzma_end)> guard(&stream, zip.lzma_end);
    uint32_t crc = 0;
    bool input_done = false;
    for (;;) {
      if (stream.avail_in == 0 && !input_done) {
        size_t n = read_member(member.get(), buffer.data(), buffer.size(), name);
        stream.next_in = reinterpret_cast<const uint8_t*>(buffer.data());
        stream.avail_in = n;
        input_done = n == 0;
      }
      stream.next_out = reinterpret_cast<uint8_t*>(decoded.data());
      stream.avail_out = decoded.size();
      lzma_ret ret = zip.lzma_code(&stream, input_done ? LZMA_FINISH : LZMA_RUN);
      size_t produced = decoded.size() - stream.avail_out;
      out.write(decoded.data(), produced);
      crc = zip.lzma_crc32(reinterpret_cast<const uint8_t*>(decoded.data()), produced, crc);
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK) throw member_error(name, "dados LZMA danificados");
    }
    if (crc != expected_crc) throw member_error(name, "CRC-32 não confere");
  }
};

}  // namespace

void extract_archive(const std::string& zip_path, const std::string& dest) {
  const ZipStack& zip = zip_stack();
  Fd fd(open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("não foi possível abrir", zip_path, errno);
  std::vector<CentralName> names = read_central_names(fd.get(), zip_path);

  int zip_err = 0;
  zip_t* raw_archive = zip.fdopen(fd.get(), ZIP_RDONLY, &zip_err);
  if (!raw_archive) {
    zip_error_t error;
    zip.error_init_with_code(&error, zip_err);
    std::string text = zip.error_strerror(&error);
    zip.error_fini(&error);
    throw Error("não foi possível abrir o arquivo zip " + quoted(zip_path) + ": " + text);
  }
  fd.release();  // the archive owns the descriptor now
  Archive archive(raw_archive, ArchiveCloser{&zip});
  // An archive with more than one end record (one hidden in a comment, say)
  // could be read one way here and another way by libzip; such an archive
  // is refused before anything is written.
  zip_int64_t count = zip.get_num_entries(archive.get(), 0);
  bool agree = count >= 0 && static_cast<uint64_t>(count) == names.size();
  for (zip_uint64_t index = 0; agree && index < names.size(); ++index) {
    zip_stat_t st;
    // Method 99 marks WinZip AES; libzip reports the method inside it.
    agree = zip.stat_index(archive.get(), index, 0, &st) == 0 && st.crc == names[index].crc &&
            (st.comp_method == names[index].method || names[index].method == 99);
  }
  if (!agree)
    throw Error("o arquivo zip " + quoted(zip_path) +
                " está danificado: o diretório central é ambíguo");

  Extraction extraction{zip, archive.get(), zip_path};
  std::string last_dir;
  for (zip_uint64_t index = 0; index < names.size(); ++index) {
    const CentralName& central = names[index];
    std::string rel = member_path(central.raw, central.utf8);
    std::string display = rel.empty() ? central.raw : rel;
    if (central.raw.find('\0') != std::string::npos)
      throw extraction.member_error(display, "nome com byte nulo");
    std::string target = path_join(dest, rel);
    if (!central.raw.empty() && central.raw.back() == '/') {
      make_directories(target);
      continue;
    }
    if (rel.empty()) throw extraction.member_error(display, "o nome não tem componente");

    zip_stat_t st;
    if (zip.stat_index(archive.get(), index, 0, &st) != 0)
      throw extraction.member_error(display, zip.strerror(archive.get()));
    if (central.encrypted ||
        ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE))
      throw extraction.member_error(display, "o membro está cifrado");
    uint16_t method = st.comp_method;
    if (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE && method != ZIP_CM_BZIP2 &&
        method != ZIP_CM_LZMA)
      throw extraction.member_error(
          display, "método de compressão " + std::to_string(method) + " não suportado");

    std::string parent = target.substr(0, target.rfind('/'));
    if (parent != last_dir) {
      make_directories(parent);
      last_dir = parent;
    }
    // O_NONBLOCK keeps a FIFO in the way from blocking the open; fstat then
    // refuses anything that is not a regular file.
    Fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0666));
    if (out.get() < 0) fail_errno("não foi possível criar", target, errno);
    struct stat out_st;
    if (fstat(out.get(), &out_st) != 0) fail_errno("não foi possível examinar", target, errno);
    if (!S_ISREG(out_st.st_mode))
      throw Error("não foi possível criar " + quoted(target) + ": não é um arquivo comum");
    Output output{out.get(), target};
    if (method == ZIP_CM_DEFLATE)
      extraction.copy_deflate(index, display, st.crc, output);
    else if (method == ZIP_CM_LZMA)
      extraction.copy_lzma(index, display, st.size, st.crc, output);
    else
      extraction.copy_plain(index, display, output);
    if (output.written != st.size) throw extraction.member_error(display, "tamanho não confere");
    output.start_writeback();
    if (close(out.release()) != 0) fail_errno("não foi possível fechar", target, errno);
  }
}

}  // namespace marenlode
