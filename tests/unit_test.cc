#include <crc.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "error_dialog.h"
#include "files.h"
#include "hints.h"
#include "pip_output.h"
#include "process.h"
#include "steps.h"
#include "util.h"
#include "zip_extract.h"
#include "zip_reader.h"

using marenlode::application_environment;
using marenlode::describe_wait_status;
using marenlode::find_executable;
using marenlode::lands_as;
using marenlode::last_error_line;
using marenlode::library_hint;
using marenlode::library_package;
using marenlode::member_path;
using marenlode::missing_library;
using marenlode::path_join;
using marenlode::pip_progress_label;
using marenlode::quoted;
using marenlode::run_reading;

TEST(PathJoin, FoldsSeparatorsAndDotsButKeepsDotDot) {
  struct Case {
    const char* base;
    const char* rel;
    const char* joined;
  } cases[] = {
      {"/home/u/", ".local/share", "/home/u/.local/share"},
      {"data", "Marenlode", "data/Marenlode"},
      {"~/x//y/", "./Marenlode", "~/x/y/Marenlode"},
      {"/", "Marenlode", "/Marenlode"},
      {"", "python3", "python3"},
      {"a/../b", "c", "a/../b/c"},
      {"//srv", "runtime/.venv/bin/python", "/srv/runtime/.venv/bin/python"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_join(c.base, c.rel), c.joined) << c.base;
}

TEST(Quoted, EscapesControlBytesOnly) {
  struct Case {
    std::string text;
    const char* shown;
  } cases[] = {
      {std::string("pla\0net", 7), "\"pla\\x00net\""},
      {"a\nb\tc\x1b\x7f", "\"a\\x0ab\\x09c\\x1b\\x7f\""},
      {"caf\xC3\xA9 \xFF/a\\b \"x\"", "\"caf\xC3\xA9 \xFF/a\\b \"x\"\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.text), c.shown) << c.shown;
}

TEST(Utf8OrEscaped, KeepsValidSequencesAndEscapesEveryOtherByte) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      // The first and last code point of each sequence length, and the
      // neighbours of the surrogates, pass through.
      {"n\xC3\xA3o \\x01 \"a\"", "n\xC3\xA3o \\x01 \"a\""},
      {"\x7F\xC2\x80\xDF\xBF", "\x7F\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Latin-1, overlong forms, a surrogate, above U+10FFFF, stray and
      // truncated continuation bytes: each byte escaped on its own, the
      // valid byte after it kept.
      {"caf\xE9/x", "caf\\xe9/x"},
      {"\xC0\x80\xC1\xBF", "\\xc0\\x80\\xc1\\xbf"},
      {"\xE0\x9F\xBF", "\\xe0\\x9f\\xbf"},
      {"\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80\xF5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
      {"a\x80"
       "b\xC3",
       "a\\x80b\\xc3"},
      {"\xE2\x82"
       "a",
       "\\xe2\\x82a"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(marenlode::utf8_or_escaped(c.text), c.shown) << c.shown;
}

TEST(DialogText, CutsAndBreaksOnlyAtTheLimitsAndBetweenWholeCharacters) {
  using marenlode::dialog_text;
  using marenlode::kDialogChars;
  using marenlode::kDialogRun;
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string run(kDialogRun, 'w');
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      // Runs of the limit and one over it; a blank starts a new run.
      {run, run},
      {run + "w", run + "\nw"},
      {run + " " + run + "w", run + " " + run + "\nw"},
      {std::string(2 * kDialogRun + 1, 'w'), run + "\n" + run + "\nw"},
      // A character of several bytes counts once and is never split; an
      // escape counts its four characters and moves whole to the next line.
      {std::string(kDialogRun - 1, 'w') + "\xE6\xBC\xA2\xE6\xBC\xA2",
       std::string(kDialogRun - 1, 'w') + "\xE6\xBC\xA2\n\xE6\xBC\xA2"},
      {std::string(kDialogRun - 3, 'w') + "\xE9", std::string(kDialogRun - 3, 'w') + "\n\\xe9"},
      {std::string(kDialogRun - 4, 'w') + "\xE9", std::string(kDialogRun - 4, 'w') + "\\xe9"},
      // The whole text up to the limit; one character more is cut.
      {std::string(kDialogChars / 2, ' ') + std::string(kDialogChars / 2, ' '),
       std::string(kDialogChars, ' ')},
      {std::string(kDialogChars + 1, ' '), std::string(kDialogChars, ' ') + ellipsis},
      {std::string(kDialogChars - 1, ' ') + "\xC3\xA3\xC3\xA3",
       std::string(kDialogChars - 1, ' ') + "\xC3\xA3" + ellipsis},
      {std::string(kDialogChars - 3, ' ') + "\xFF", std::string(kDialogChars - 3, ' ') + ellipsis},
      {std::string(kDialogChars - 4, ' ') + "\xFF", std::string(kDialogChars - 4, ' ') + "\\xff"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dialog_text(c.text), c.shown) << c.text;
}

TEST(MemberPath, DropsEmptyDotAndDotDotComponents) {
  struct Case {
    const char* raw;
    const char* path;
  } cases[] = {
      {"../../x", "x"}, {"/etc/x", "etc/x"}, {"a/../b", "a/b"},
      {"a//b", "a/b"},  {"./a/./b/", "a/b"}, {"a\\b", "a\\b"},
      {"..", ""},       {"/", ""},           {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(member_path(c.raw, false), c.path) << c.raw;
}

// A case-insensitive file system (FAT, exFAT, ext4 with casefold) puts a
// member at the stamp's place under other spellings; names one letter or
// one inner byte away are other places there too.
TEST(LandsAs, FoldsAsciiCaseAndTrailingDotsAndSpaces) {
  const char* stamp = "/d/app/.extracted_v100_2";
  struct Case {
    const char* path;
    bool lands;
  } cases[] = {
      {"/d/app/.extracted_v100_2", true},      {"/d/app/.EXTRACTED_V100_2", true},
      {"/d/app/.Extracted_V100_2.", true},     {"/d/app/.extracted_v100_2 . .", true},
      {"/d/app//./.extracted_v100_2", true},   {"/d/app/.extracted_v100_2x", false},
      {"/d/app/.extracted_v100_2.x", false},   {"/d/app/. extracted_v100_2", false},
      {"/d/app/extracted_v100_2", false},      {"/d/app/.extracted_v100_3", false},
      {"/d/app/sub/.extracted_v100_2", false}, {"/d/APP/.extracted_v100_2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(lands_as(c.path, stamp), c.lands) << c.path;
}

TEST(MemberPath, DecodesByTheUtf8Flag) {
  // 0x82 0x94 in code page 437 are "é" and "ö"; with the flag the bytes are
  // already UTF-8 ("é" is C3 A9) and pass through.
  EXPECT_EQ(member_path("caf\x82/r\x94", false), "caf\xC3\xA9/r\xC3\xB6");
  EXPECT_EQ(member_path("caf\xC3\xA9", true), "caf\xC3\xA9");
  EXPECT_EQ(member_path("\xC3\xA9", false), "\xE2\x94\x9C\xE2\x8C\x90");  // ├⌐
  EXPECT_EQ(member_path("\x9E\xFF", false), "\xE2\x82\xA7\xC2\xA0");      // ₧ and no-break space
}

// A zip laid out byte by byte: each member's local record, then the
// central directory and the end record.
struct ZipMember {
  std::string name, data;
  uint16_t method = 0, flags = 0;
  int record_of = -1;             // the entry points at another member's record
  uint64_t extra_compressed = 0;  // added to the recorded compressed size
  uint32_t crc_flip = 0;          // xored into the recorded CRC-32
};

static void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}
static void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// order: the members' indices in the order of their central entries (by
// default that of their records; record_of counts in the records' order).
static std::string zip_of(const std::vector<ZipMember>& members, std::vector<size_t> order = {}) {
  std::string out, central;
  std::vector<uint32_t> records;
  for (const ZipMember& m : members) {
    records.push_back(out.size());
    put32(out, 0x04034b50);
    for (uint32_t v : {20u, uint32_t{m.flags}, uint32_t{m.method}, 0u, 0x21u}) put16(out, v);
    for (int i = 0; i < 3; ++i) put32(out, 0);
    put16(out, m.name.size());
    put16(out, 0);
    out += m.name + m.data;
  }
  if (order.empty())
    for (size_t i = 0; i < members.size(); ++i) order.push_back(i);
  for (size_t i : order) {
    const ZipMember& m = members[i];
    uint32_t crc =
        crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(m.data.data()), m.data.size());
    put32(central, 0x02014b50);
    for (uint32_t v : {20u, 20u, uint32_t{m.flags}, uint32_t{m.method}, 0u, 0x21u})
      put16(central, v);
    put32(central, crc ^ m.crc_flip);
    put32(central, m.data.size() + m.extra_compressed);
    put32(central, m.data.size());
    for (uint32_t v : {uint32_t(m.name.size()), 0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, 0);
    put32(central, records[m.record_of < 0 ? i : m.record_of]);
    central += m.name;
  }
  std::string end;
  put32(end, 0x06054b50);
  for (uint32_t v : {0u, 0u, uint32_t(members.size()), uint32_t(members.size())}) put16(end, v);
  put32(end, central.size());
  put32(end, out.size());
  put16(end, 0);
  return out + central + end;
}

static marenlode::ByteSource source_of(const std::string& zip) {
  return marenlode::ByteSource(reinterpret_cast<const unsigned char*>(zip.data()), zip.size(),
                               "mem.zip");
}

// A source in memory is read from memory even when it has no data at all.
TEST(ByteSource, EmptyInMemoryReadsNothing) {
  marenlode::ByteSource source(nullptr, 0, "empty.zip");
  unsigned char buffer[4];
  EXPECT_EQ(source.read_at(0, buffer, sizeof buffer), 0u);
}

TEST(ZipReader, ReadsTheDirectoryFromMemory) {
  const std::string zip = zip_of({{"a", "hello"}, {"d/", ""}});
  marenlode::ByteSource source = source_of(zip);
  marenlode::Reader reader(source);
  marenlode::Entry e;
  ASSERT_TRUE(reader.next(e));
  EXPECT_EQ(e.raw, "a");
  EXPECT_EQ(e.size, 5u);
  EXPECT_EQ(reader.data_offset(e), 30u + 1);
  ASSERT_TRUE(reader.next(e));
  EXPECT_EQ(e.raw, "d/");
  EXPECT_EQ(e.local_offset, 30u + 1 + 5);
  EXPECT_FALSE(reader.next(e));
}

// The overlap check orders the members' records itself: a directory in
// another order than the records, with empty members whose record is their
// header alone (the last one ending at the directory), is read whole.
TEST(ZipReader, AcceptsADirectoryInAnotherOrderThanTheRecords) {
  const std::vector<ZipMember> members = {
      {"a", "hello"}, {"empty", ""}, {"b", "world"}, {"d/", ""}};
  for (const std::vector<size_t>& order : {std::vector<size_t>{3, 2, 1, 0}, {1, 3, 0, 2}}) {
    const std::string zip = zip_of(members, order);
    char pattern[] = "/tmp/marenlode-unit-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    marenlode::ByteSource source = source_of(zip);
    marenlode::extract_archive(source, pattern, std::string(pattern) + "/stamp");
    for (const ZipMember& m : members) {
      const std::string path = std::string(pattern) + "/" + m.name;
      if (m.name.back() == '/') {
        EXPECT_TRUE(std::filesystem::is_directory(path)) << m.name << " " << order[0];
        continue;
      }
      std::ifstream in(path);
      std::stringstream data;
      data << in.rdbuf();
      EXPECT_TRUE(in.is_open()) << m.name << " " << order[0];
      EXPECT_EQ(data.str(), m.data) << m.name << " " << order[0];
    }
    std::filesystem::remove_all(pattern);
  }
}

// Every refusal carries its code; its text is worded from the code.
TEST(ZipRefusal, CarriesItsCode) {
  using marenlode::Refusal;
  const std::string damaged = "o arquivo zip \"mem.zip\" está danificado: ";
  const std::string member_a = "não foi possível extrair \"a\" de \"mem.zip\": ";
  struct Case {
    const char* what;
    std::string zip;
    Refusal code;
    bool about_member;
    std::string text;
  } cases[] = {
      {"no end record", "not a zip", Refusal::kDamaged, false,
       damaged + "sem fim do diretório central"},
      {"entries sharing a record", zip_of({{"a", "x"}, {"b", "x", 0, 0, 0}}), Refusal::kOverlap,
       false, damaged + "membros sobrepostos"},
      {"members overlapping by a byte", zip_of({{"a", "x", 8, 0, -1, 1}, {"b", "y"}}),
       Refusal::kOverlap, false, damaged + "membros sobrepostos"},
      {"data running into the directory", zip_of({{"a", "x", 8, 0, -1, 1}}), Refusal::kOverlap,
       false, damaged + "dados de um membro sobre o diretório central"},
      {"CRC-32", zip_of({{"a", "hello", 0, 0, -1, 0, 1}}), Refusal::kCrc, true,
       member_a + "CRC-32 não confere"},
      {"method", zip_of({{"a", "hello", 93}}), Refusal::kUnsupportedMethod, true,
       member_a + "método de compressão 93 não suportado"},
      {"encrypted", zip_of({{"a", "hello", 0, 1}}), Refusal::kEncrypted, true,
       member_a + "o membro está cifrado"},
      {"deflate data", zip_of({{"a", "\xff\xff\xff\xff", 8}}), Refusal::kDamaged, true,
       member_a + "dados deflate danificados"},
      {"LZMA header cut short", zip_of({{"a", "\x09\x14\x05", 14}}), Refusal::kTruncated, true,
       member_a + "cabeçalho LZMA truncado"},
      {"LZMA header's properties size",
       zip_of({{"a", std::string("\x09\x14\x04\0\x5d\0\0\x10\0", 9), 14}}), Refusal::kDamaged, true,
       member_a + "cabeçalho LZMA inválido"},
      {"no component", zip_of({{"..", "x"}}), Refusal::kNameWithoutComponent, true,
       "não foi possível extrair \"..\" de \"mem.zip\": o nome não tem componente"},
  };
  char pattern[] = "/tmp/marenlode-unit-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  for (const Case& c : cases) {
    marenlode::ByteSource source = source_of(c.zip);
    try {
      marenlode::extract_archive(source, pattern, std::string(pattern) + "/stamp");
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const marenlode::ArchiveError& e) {
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_EQ(e.about_member(), c.about_member) << c.what;
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  std::filesystem::remove_all(pattern);
}

static std::vector<std::string> env_of(std::vector<const char*> entries) {
  entries.push_back(nullptr);
  return application_environment(entries.data());
}

TEST(ApplicationEnvironment, RestoresLibraryPath) {
  using V = std::vector<std::string>;
  EXPECT_EQ(env_of({"A=1", "LD_LIBRARY_PATH=/bundled", "LD_LIBRARY_PATH_ORIG=/orig"}),
            (V{"A=1", "LD_LIBRARY_PATH=/orig", "LD_LIBRARY_PATH_ORIG=/orig"}));
  EXPECT_EQ(env_of({"LD_LIBRARY_PATH_ORIG="}), (V{"LD_LIBRARY_PATH_ORIG=", "LD_LIBRARY_PATH="}));
  EXPECT_EQ(env_of({"LD_LIBRARY_PATH=/bundled", "B=2"}), (V{"B=2"}));
  EXPECT_EQ(env_of({"B=2", "NOEQUALS"}), (V{"B=2", "NOEQUALS"}));
  EXPECT_EQ(env_of({"LD_LIBRARY_PATH=/a", "LD_LIBRARY_PATH=/b", "LD_LIBRARY_PATH_ORIG=/o"}),
            (V{"LD_LIBRARY_PATH=/o", "LD_LIBRARY_PATH_ORIG=/o"}));
  EXPECT_EQ(env_of({"LD_LIBRARY_PATH_ORIGX=/x", "LD_LIBRARY_PATHS=/y"}),
            (V{"LD_LIBRARY_PATH_ORIGX=/x", "LD_LIBRARY_PATHS=/y"}));
}

class ExecutableSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/marenlode-unit-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    for (const char* dir : {"a", "b", "c"}) mkdir((root_ + "/" + dir).c_str(), 0755);
    write_file("a/tool", 0644);                // not executable
    mkdir((root_ + "/b/tool").c_str(), 0755);  // a directory
    write_file("c/tool", 0755);
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    had_path_ = path != nullptr;
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
  }
  void TearDown() override {
    if (had_path_)
      setenv("PATH", saved_path_.c_str(), 1);
    else
      unsetenv("PATH");
    ASSERT_EQ(chdir(cwd_), 0);
    std::string command = "rm -rf " + root_;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  void write_file(const std::string& rel, mode_t mode) {
    std::ofstream(root_ + "/" + rel) << "#!/bin/sh\n";
    chmod((root_ + "/" + rel).c_str(), mode);
  }
  std::string root_, saved_path_;
  bool had_path_ = false;
  char cwd_[4096];
};

TEST_F(ExecutableSearch, SkipsNonExecutablesAndDirectories) {
  setenv("PATH", (root_ + "/a:" + root_ + "/b:" + root_ + "/c").c_str(), 1);
  EXPECT_EQ(find_executable("tool"), root_ + "/c/tool");
  EXPECT_EQ(find_executable("missing"), "");
}

TEST_F(ExecutableSearch, EmptyPathFindsNothingAndEmptyEntryIsWorkingDirectory) {
  setenv("PATH", "", 1);
  EXPECT_EQ(find_executable("sh"), "");
  ASSERT_EQ(chdir((root_ + "/c").c_str()), 0);
  setenv("PATH", ("/nonexistent::" + root_ + "/a").c_str(), 1);
  EXPECT_EQ(find_executable("tool"), "tool");
}

TEST_F(ExecutableSearch, UnsetPathUsesTheSystemDefault) {
  unsetenv("PATH");
  std::string sh = find_executable("sh");
  EXPECT_TRUE(sh == "/bin/sh" || sh == "/usr/bin/sh") << sh;
}

TEST(DescribeWaitStatus, NamesSignalsAsTheCLibraryDoes) {
  EXPECT_EQ(describe_wait_status(W_EXITCODE(0, 0)), "status de saída 0");
  EXPECT_EQ(describe_wait_status(W_EXITCODE(3, 0)), "status de saída 3");
  // The launcher carries its own table (the C library's lookup is too new for
  // the oldest systems it starts on); every signal must read as the
  // library's own names it, real-time signals by number.
  for (int signo = 1; signo < SIGRTMAX; ++signo) {
    const char* abbrev = sigabbrev_np(signo);
    std::string name = abbrev ? "SIG" + std::string(abbrev) : std::to_string(signo);
    EXPECT_EQ(describe_wait_status(W_EXITCODE(0, signo)), "sinal " + name) << signo;
  }
}

TEST(PipProgressLabel, NamesThePackageAndItsSizeAndIgnoresTheRest) {
  // Lines in order, as pip prints them, each with the label it gives ("" to
  // leave the label as it is).
  const struct {
    const char* line;
    const char* label;
  } lines[] = {
      {"Looking in links: /srv/wheels", ""},
      {"Collecting PySide6==6.7.2 (from -r requirements.txt (line 1))", "Obtendo PySide6..."},
      {"  Downloading PySide6-6.7.2-cp39-abi3-manylinux_2_28_x86_64.whl (530 kB)",
       "Baixando PySide6 (530 kB)..."},
      {"     |████████████████| 530 kB 2.1 MB/s", ""},
      {"Collecting av", "Obtendo av..."},
      {"  Downloading https://example.org/p/av-12.0.0-cp311-manylinux.whl (33.8MB)",
       "Baixando av (33.8MB)..."},
      {"  Downloading av-12.0.0-cp311-manylinux.whl", "Baixando av..."},
      {"  Downloading av.whl (<b>big</b>)", "Baixando av..."},
      {"Collecting 3to2<2;python_version<'3'", "Obtendo 3to2..."},
      {"Collecting <b>", ""},
      {"Processing ./wheels/faster_whisper-1.0.3-py3-none-any.whl", "Obtendo faster_whisper..."},
      {"Requirement already satisfied: av in ./venv/lib/python3.11/site-packages", ""},
      {"Installing collected packages: av, PySide6",
       "Instalando os pacotes baixados; isso pode levar alguns minutos..."},
      {"Successfully installed av-12.0.0 PySide6-6.7.2", ""},
      {"", ""},
  };
  std::string package;
  for (const auto& entry : lines) {
    std::string label = pip_progress_label(entry.line, package);
    EXPECT_EQ(label, entry.label) << entry.line;
    EXPECT_FALSE(!label.empty() && isdigit(static_cast<unsigned char>(label[0]))) << label;
  }
  // Before any Collecting line a download is named by its file.
  package.clear();
  EXPECT_EQ(pip_progress_label("Downloading ctranslate2-4.3.1.whl (37 MB)", package),
            "Baixando ctranslate2-4.3.1.whl (37 MB)...");
}

TEST(PipProgress, OnlyWholeLinesOfTheRawFormCount) {
  const struct {
    const char* line;
    bool progress;
    uint64_t current, total;
  } cases[] = {
      {"Progress 0 of 180300000", true, 0, 180300000},
      {"Progress 45200000 of 180300000", true, 45200000, 180300000},
      {"  \tProgress 7 of 0", true, 7, 0},
      {"Progress 7 of ?", true, 7, 0},
      {"Progress 7 of ? bytes", true, 7, 0},
      {"Progress 7 of 9 bytes", true, 7, 9},
      {"Progress 999999999999999999 of 999999999999999999", true, 999999999999999999u,
       999999999999999999u},
      // Nineteen digits: more than any download, and more than the label
      // counts with.
      {"Progress 1000000000000000000 of 1", false, 0, 0},
      {"Progress 7 of 9 ", false, 0, 0},
      {"Progress 7 of 9 bytes ", false, 0, 0},
      {"Progress 7 of 9 kB", false, 0, 0},
      {"Progress 7 of", false, 0, 0},
      {"Progress -7 of 9", false, 0, 0},
      {"Progress 7of 9", false, 0, 0},
      {"progress 7 of 9", false, 0, 0},
      {"Progress 7 of ??", false, 0, 0},
      {"Progress  7 of 9", false, 0, 0},
      {"x Progress 7 of 9", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    marenlode::DownloadCounts counts;
    ASSERT_EQ(marenlode::parse_progress_line(c.line, counts), c.progress) << c.line;
    if (c.progress) {
      EXPECT_EQ(counts.current, c.current) << c.line;
      EXPECT_EQ(counts.total, c.total) << c.line;
    }
  }
  marenlode::DownloadCounts counts;
  EXPECT_FALSE(marenlode::parse_progress_line(std::string("Progress 7 of 9\0", 16), counts));
}

TEST(PipProgress, LabelCountsInPipsUnitTheBrazilianWay) {
  const struct {
    uint64_t current, total;
    const char* label;
  } cases[] = {
      {45200000, 180300000, "Baixando PySide6: 45,2 de 180,3 MB"},
      {0, 180300000, "Baixando PySide6: 0,0 de 180,3 MB"},
      // Cut, not rounded: the total shows only once it is all in.
      {180299999, 180300000, "Baixando PySide6: 180,2 de 180,3 MB"},
      {180300000, 180300000, "Baixando PySide6: 180,3 de 180,3 MB"},
      {180349999, 180349999, "Baixando PySide6: 180,3 de 180,3 MB"},
      {1234567890, 2500000000, "Baixando PySide6: 1.234,5 de 2.500,0 MB"},
      {300000, 700000, "Baixando PySide6: 300 de 700 kB"},
      {1500, 5500, "Baixando PySide6: 1,5 de 5,5 kB"},
      {12, 800, "Baixando PySide6: 12 de 800 bytes"},
      // No total: what came so far, in its own unit.
      {45200000, 0, "Baixando PySide6: 45,2 MB"},
      {524288, 0, "Baixando PySide6: 524 kB"},
      {0, 0, "Baixando PySide6: 0 bytes"},
      {999999999999999999u, 999999999999999999u,
       "Baixando PySide6: 999.999.999.999,9 de 1.000.000.000.000,0 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(marenlode::download_label("PySide6", {c.current, c.total}), c.label) << c.label;
}

TEST(PipProgress, AskedOnlyOfPip24Point1AndNewer) {
  const struct {
    const char* output;
    bool asked;
  } cases[] = {
      {"pip 25.1.1 from /v/lib/python3.13/site-packages/pip (python 3.13)\n", true},
      {"pip 24.1 from /v/lib/python3.12/site-packages/pip (python 3.12)\n", true},
      {"pip 24.1b1 from /v/pip (python 3.12)\n", true},
      {"pip 100.0\n", true},
      {"pip 24.0 from /v/lib/python3.12/site-packages/pip (python 3.12)\n", false},
      {"pip 23.0.1 from /v/lib/python3.11/site-packages/pip (python 3.11)\n", false},
      {"pip 9.0.1 from /v/pip (python 2.7)\n", false},
      {"pip 24 from /v/pip\n", false},
      {"pip 24.\n", false},
      {"pip .25\n", false},
      {"WARNING: pip is configured with locations that require TLS\npip 25.1.1\n", false},
      {"Pip 25.1.1\n", false},
      {"pip25.1.1\n", false},
      {"pip 9999999.1\n", false},
      {"\xff\xfe garbage", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(marenlode::pip_prints_progress_lines(c.output), c.asked) << c.output;
}

TEST(PipProgress, EnvironmentGetsTheOptionInPlaceOfAnyThere) {
  const char* env[] = {
      "HOME=/h", "PIP_PROGRESS_BAR=off", "PIP_PROGRESS_BARS=x", "PIP_PROGRESS_BAR=on", "LANG=C",
      nullptr};
  EXPECT_EQ(marenlode::with_progress_lines(env),
            (std::vector<std::string>{"HOME=/h", "PIP_PROGRESS_BARS=x", "LANG=C",
                                      "PIP_PROGRESS_BAR=raw"}));
}

namespace {

// What PipOutput passes on, and the labels it gives, for output fed in the
// pieces given.
struct Passed {
  std::string out;
  std::vector<std::string> labels;
};

Passed through(bool progress_lines, const std::vector<std::string>& pieces) {
  Passed passed;
  marenlode::PipOutput output(
      progress_lines, [&](const char* data, size_t size) { passed.out.append(data, size); },
      [&](const std::string& label) { passed.labels.push_back(label); });
  for (const std::string& piece : pieces) output.feed(piece.data(), piece.size());
  output.finish();
  return passed;
}

}  // namespace

TEST(PipOutput, PassesAllButTheProgressLinesItAskedForAtAnySplit) {
  // pip's lines in order, each with whether it is one of the progress lines
  // that the launcher asked for (and so not passed on).
  const struct {
    std::string line;
    bool asked_for;
  } lines[] = {
      {"Looking in indexes: http://127.0.0.1:8000/simple\n", false},
      // Not after a download: someone else's.
      {"Progress 1 of 2\n", false},
      {"Collecting PySide6 (from -r requirements.txt (line 1))\n", false},
      {"  Downloading http://127.0.0.1:8000/p/PySide6-6.7.2-py3-none-any.whl (180.3 MB)\n", false},
      {"Progress 0 of 180300000\n", true},
      {"Progress 45200000 of 180300000\n", true},
      {"  Progress 90000000 of 180300000 bytes\n", true},
      // Backwards, past the total, another total: of that form, so pip's,
      // but not shown.
      {"Progress 10 of 180300000\n", true},
      {"Progress 190000000 of 180300000\n", true},
      {"Progress 95000000 of 200000000\n", true},
      {"Progress 180300000 of 180300000\n", true},
      {"Collecting av\n", false},
      {"Progress 5 of 10\n", false},
      {"  Downloading av-12.0.0-cp311-manylinux.whl\n", false},
      {"Progress 2000000 of 0\n", true},
      {"Progress 3000000 of ?\n", true},
      {"Progress 3000000 of ? kB\n", false},
      {"Progress 4000000 of 0\n", false},
      {"Installing collected packages: av, PySide6\n", false},
      {"  " + std::string(5000, 'x') + "\n", false},
      {"Successfully installed av-12.0.0 PySide6-6.7.2", false},
  };
  std::string all, passed_on;
  for (const auto& l : lines) {
    all += l.line;
    if (!l.asked_for) passed_on += l.line;
  }
  const std::vector<std::string> labels = {
      "Obtendo PySide6...",
      "Baixando PySide6 (180.3 MB)...",
      "Baixando PySide6: 0,0 de 180,3 MB",
      "Baixando PySide6: 45,2 de 180,3 MB",
      "Baixando PySide6: 90,0 de 180,3 MB",
      "Baixando PySide6: 180,3 de 180,3 MB",
      "Obtendo av...",
      "Baixando av...",
      "Baixando av: 2,0 MB",
      "Baixando av: 3,0 MB",
      "Instalando os pacotes baixados; isso pode levar alguns minutos...",
  };
  Passed whole = through(true, {all});
  EXPECT_TRUE(whole.out == passed_on);
  EXPECT_EQ(whole.labels, labels);
  // Every split into two pieces, and one byte at a time, gives the same.
  for (size_t cut = 0; cut <= all.size(); cut += cut < 1200 ? 1 : 97) {
    Passed split = through(true, {all.substr(0, cut), all.substr(cut)});
    ASSERT_TRUE(split.out == passed_on) << cut;
    ASSERT_EQ(split.labels, labels) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : all) bytes.emplace_back(1, c);
  Passed single = through(true, bytes);
  EXPECT_TRUE(single.out == passed_on);
  EXPECT_EQ(single.labels, labels);
  // Not asked for, the same lines are someone else's: all passes, none counts.
  Passed unasked = through(false, {all});
  EXPECT_TRUE(unasked.out == all);
  EXPECT_EQ(std::count_if(unasked.labels.begin(), unasked.labels.end(),
                          [](const std::string& l) { return l.find(':') != std::string::npos; }),
            0);
}

TEST(PipOutput, WhatMayStillBeAProgressLineAtTheEndPassesOn) {
  const std::string download = "Collecting av\n  Downloading av.whl (9.0 MB)\n";
  for (const char* tail : {"Progress 5 of 9000000", "  Prog", "Progress 5 of ", "\r"}) {
    Passed passed = through(true, {download + tail});
    EXPECT_EQ(passed.out, download + tail);
    EXPECT_EQ(passed.labels.back(), "Baixando av (9.0 MB)...");
  }
  // A line that starts as one and turns into another passes whole.
  const std::string other = "Progress 5 of 9000000 was made\nProgress 6 of 9000000\n";
  Passed passed = through(true, {download + other});
  EXPECT_EQ(passed.out, download + other);
  EXPECT_EQ(passed.labels.back(), "Baixando av (9.0 MB)...");
}

TEST(Capitalized, FirstLetterOnly) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"não foi possível criar", "Não foi possível criar"},
      {"o comando \"x\" terminou", "O comando \"x\" terminou"},
      {"\xC3\xA9 um link", "\xC3\x89 um link"},
      {"\xC3\xB7 x", "\xC3\xB7 x"},
      {"\xC3\xBF x", "\xC3\xBF x"},
      {"Python 3 não encontrado", "Python 3 não encontrado"},
      {"\"/x\": y", "\"/x\": y"},
      {"\xC3", "\xC3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(marenlode::capitalized(c.text), c.shown) << c.text;
}

TEST(LoadFailure, LastLineAndTheLibrarysPackage) {
  EXPECT_EQ(last_error_line("Traceback (most recent call last):\n  File \"<string>\", line 1\n"
                            "ImportError: libxcb-cursor.so.0: cannot open shared object file: "
                            "No such file or directory\n\n  \n"),
            "ImportError: libxcb-cursor.so.0: cannot open shared object file: No such file or "
            "directory");
  EXPECT_EQ(last_error_line("  ModuleNotFoundError: x\r\n"), "ModuleNotFoundError: x");
  EXPECT_EQ(last_error_line(" \n\t\n"), "");
  // The library file named, and its package where the packaged list has it.
  const struct {
    const char* line;
    const char* library;
    const char* package;
  } cases[] = {
      {"ImportError: libxcb-cursor.so.0: cannot open shared object file: No such file",
       "libxcb-cursor.so.0", "libxcb-cursor0"},
      {"ImportError: libGL.so.1: cannot open shared object file: No such file", "libGL.so.1",
       "libgl1"},
      {"OSError: libxkbcommon-x11.so.0: cannot open shared object file", "libxkbcommon-x11.so.0",
       "libxkbcommon-x11-0"},
      {"ImportError: libglib-2.0.so.0: cannot open shared object file", "libglib-2.0.so.0",
       "libglib2.0-0"},
      {"OSError: /opt/x/libX11.so.6: cannot open shared object file", "libX11.so.6", "libx11-6"},
      // Not in the list: named by their file only, as the package's name does
      // not follow from it.
      {"ImportError: libssl.so.3: cannot open shared object file", "libssl.so.3", ""},
      {"ImportError: libz.so.1: cannot open shared object file", "libz.so.1", ""},
      {"ImportError: libx11.so.6: cannot open shared object file", "libx11.so.6", ""},
      {"ImportError: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.38' not found", "", ""},
      {"ImportError: libfoo.so: cannot open shared object file", "", ""},
      {"ImportError: lib<b>.so.1: cannot open shared object file", "", ""},
      {": cannot open shared object file", "", ""},
      {"ModuleNotFoundError: No module named 'av'", "", ""},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(missing_library(entry.line), entry.library) << entry.line;
    EXPECT_EQ(library_package(entry.library), entry.package) << entry.line;
  }
  EXPECT_EQ(library_hint("libglib-2.0.so.0"),
            "Instale o pacote libglib2.0-0 do sistema (sudo apt install libglib2.0-0) e abra o "
            "Marenlode de novo.");
  EXPECT_EQ(library_hint("libssl.so.3"),
            "Instale o pacote do sistema que contém libssl.so.3 e abra o Marenlode de novo.");
}

// Every library of the packaged list reaches the table, with its package.
TEST(LoadFailure, TheTableHoldsThePackagedList) {
  std::ifstream list(MARENLODE_SOURCE_DIR "/packaging/gui-libraries.txt");
  ASSERT_TRUE(list) << "packaging/gui-libraries.txt";
  std::string line;
  int rows = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string package, soname;
    fields >> package >> soname;
    EXPECT_EQ(library_package(soname), package) << line;
    ++rows;
  }
  EXPECT_GT(rows, 0);
}

// The stream asked for comes through, in order, and the status is the
// child's; a throw from the reader still leaves the child waited for.
TEST(RunReading, HandsOverTheStreamAndWaitsOnEveryWayOut) {
  marenlode::SpawnOptions quiet;
  quiet.quiet = true;
  std::string got;
  int status =
      run_reading({"/bin/sh", "-c", "printf out; printf 'err\\n' >&2; exit 3"}, quiet,
                  STDERR_FILENO, [&](const char* data, size_t size) { got.append(data, size); });
  EXPECT_EQ(got, "err\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_THROW(run_reading({"/bin/sh", "-c", "echo x"}, {}, STDOUT_FILENO,
                           [](const char*, size_t) { throw std::runtime_error("reader"); }),
               std::runtime_error);
  int child_status;
  EXPECT_EQ(waitpid(-1, &child_status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
