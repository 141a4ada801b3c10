/*
 * Exercises the two Deflate compressors and the zip writer by decoding what they produce, either
 * with zlib or by reading header fields at fixed byte offsets. The compressor tests run over one
 * table, so the reference and the archives' compressor answer to the same expectations. The writer
 * tests work on an in-memory file whose state they share, which lets them look at the bytes and
 * switch failures on midway. Two of them also save the archive to disk and let outside programs
 * read it when those answer. Archives are built in a fixed order: create, write, finish, add the
 * finished records to the directory, write the end.
 */
#include "internal/export-tools/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "internal/export-tools/test_fakes.hpp"

namespace internal::export_tools {
namespace {

using testing::MemTmpFile;
using testing::ReadWith;
using testing::ReadZip;
using testing::SaveFile;
using testing::StringWriter;
using testing::TestDir;
using testing::ZipEntry;

// Reads a little-endian number of up to eight bytes, from the last byte down. The bytes 14 03 give
// 0x03 first, then 0x0314. An offset past the end throws from at() instead of reading stray
// memory.
std::uint64_t Le(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<std::size_t>(i)));
  return v;
}

std::uint32_t Crc32(std::string_view s) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// The fixed seed gives the same bytes on every run, so sizes and failures repeat. Being noise, the
// data does not shrink under Deflate, which forces output of about n bytes.
std::string Random(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Raw Deflate data back to its bytes; "<error>" when zlib cannot read it.
std::string Inflate(const std::string& in) {
  z_stream z{};
  // Negative window bits mean raw Deflate: a stream with a zlib or gzip wrapper would fail here.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "<error>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appended before rc is looked at, since the call that returns Z_STREAM_END may also deliver
    // the last bytes.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Input that stops early ends the loop with an error code instead of Z_STREAM_END, and bytes
  // left behind the stream count as an error too. So a match also proves that the compressor wrote
  // exactly one complete stream.
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<error>";
}

// The two compressors behind the seam: zlib's, the reference, and ISA-L's,
// which the archives use.
struct Compressor {
  const char* name;
  // The compressor keeps a reference to out, so the sink has to be declared before it and outlive
  // it.
  std::unique_ptr<EntryCompressor> (*make)(Writer& out);
};
const Compressor kCompressors[] = {
    {"zlib", [](Writer& out) { return std::move(*NewDeflateCompressor(out)); }},
    {"isa-l", [](Writer& out) { return NewIsalDeflateCompressor(out); }},
};

// Returns at least n bytes, ending on a whole item. Each item carries the length of the text
// before it, so no two are the same: the first holds 0 and is 52 bytes long, so the second holds
// 52.
std::string XmlText(std::size_t n) {
  std::string xml;
  while (xml.size() < n) xml += "<Items><Field>" + std::to_string(xml.size()) + "</Field><Field>a&lt;b</Field></Items>";
  return xml;
}

TEST(DeflateCompressorTest, RawDeflateAndTheSumsOfItsInput) {
  struct Case {
    std::string name;
    std::string data;
    bool text;
  };
  const std::string xml = XmlText(3u << 20);
  const Case cases[] = {
      {"empty", "", false},
      {"short text", "hello, hello, hello", true},
      {"text with a bell and an escape (neither text nor binary to zlib)", "a\a\x1b b", true},
      {"only bells", "\a\a\a", false},
      {"text with a NUL", std::string("ab\0cd", 5), false},
      {"incompressible, past one output piece", Random(1 << 20), false},
      {"text many times the output piece", xml, true},
  };
  for (const auto& k : kCompressors) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      StringWriter out;
      auto comp = k.make(out);
      // Pieces of 100000 bytes make one stream span several calls: the 1048576 random bytes take
      // eleven, the last of 48576. For the empty case the loop does not run, so Finish is called
      // on a stream that never saw a Write.
      for (std::size_t at = 0; at < c.data.size(); at += 100000)
        ASSERT_FALSE(comp->Write(std::string_view(c.data).substr(at, 100000)));
      auto sums = comp->Finish();
      ASSERT_TRUE(sums) << sums.error().What();
      EXPECT_EQ(Inflate(out.out), c.data);
      EXPECT_EQ(sums->crc32, Crc32(c.data));
      EXPECT_EQ(sums->in, c.data.size());
      EXPECT_EQ(sums->out, out.out.size());
      // The text flag of an empty stream is left open, so the value in that case's row is not
      // compared.
      if (!c.data.empty()) {
        EXPECT_EQ(sums->text, c.text);
      }
      EXPECT_LE(out.largest_write, std::size_t{128} << 10);
      // The next stream starts from nothing.
      const std::size_t first = out.out.size();
      ASSERT_FALSE(comp->Write("next"));
      auto next = comp->Finish();
      ASSERT_TRUE(next);
      EXPECT_EQ(Inflate(out.out.substr(first)), "next");
      EXPECT_EQ(next->crc32, Crc32("next"));
      EXPECT_EQ(next->in, 4u);
      EXPECT_EQ(next->out, out.out.size() - first);
      EXPECT_TRUE(next->text);
    }
  }
}

// zlib's level 1 is what the archives were always compressed with: the
// reference compressor gives its very bytes, and the archives' compressor
// output within a tenth of its size.
TEST(DeflateCompressorTest, TheArchivesCompressAsMuchAsZlibsLevelOne) {
  const std::string xml = XmlText(8u << 20);
  z_stream z{};
  // These parameters have to stay the same as those in DeflateCompressor::Init, or the
  // byte-for-byte comparison below fails.
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound leaves room for the whole result, so a single call with Z_FINISH reaches the end
  // of the stream.
  std::string ref(deflateBound(&z, xml.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data()));
  z.avail_in = static_cast<uInt>(xml.size());
  z.next_out = reinterpret_cast<Bytef*>(ref.data());
  z.avail_out = static_cast<uInt>(ref.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  ref.resize(ref.size() - z.avail_out);
  deflateEnd(&z);

  StringWriter zlib;
  auto comp = std::move(*NewDeflateCompressor(zlib));
  ASSERT_FALSE(comp->Write(xml));
  ASSERT_TRUE(comp->Finish());
  // Compared as a bool, so a mismatch does not print both binary strings.
  EXPECT_TRUE(zlib.out == ref);

  StringWriter isal;
  auto fast = NewIsalDeflateCompressor(isal);
  for (std::size_t at = 0; at < xml.size(); at += 65536) ASSERT_FALSE(fast->Write(std::string_view(xml).substr(at, 65536)));
  ASSERT_TRUE(fast->Finish());
  // Multiplied before dividing to keep the integer arithmetic exact: 11 / 10 on its own would be 1
  // and leave no margin.
  EXPECT_LT(isal.out.size(), ref.size() * 11 / 10);
  // Makes sure the input compresses well, at least four to one, as a size comparison on barely
  // compressible data would say little.
  EXPECT_LT(ref.size(), xml.size() / 4);
}

TEST(DeflateCompressorTest, TheSinksFailureSticks) {
  for (const auto& k : kCompressors) {
    SCOPED_TRACE(k.name);
    StringWriter out(1000);
    auto comp = k.make(out);
    const std::string data = Random(1 << 20);
    ::tools::Error err = comp->Write(data);
    // Compressed bytes are buffered before they reach the sink, so its failure may show in Write
    // or only in Finish. Either is accepted here; what matters is that later calls repeat it.
    if (!err) err = comp->Finish().error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.What(), "disk full");
    EXPECT_EQ(comp->Write("x").What(), "disk full");
    EXPECT_EQ(comp->Finish().error().What(), "disk full");
  }
}

// The local header as the writer leaves it once the entry is finished: its
// CRC and sizes are there, the data follows, nothing is pending.
TEST(ZipWriterTest, AnEntryIsCompleteInTheFileOnceFinished) {
  auto state = std::make_shared<MemTmpFile::State>();
  MemTmpFile file(state);
  const std::string data = "<xmlExportScheme>" + std::string(5000, 'x') + "</xmlExportScheme>";
  ZipWriter zip(file, 0);
  auto w = zip.Create("page");
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write(data));
  ASSERT_FALSE(zip.Finish());
  ASSERT_FALSE(zip.Finish());  // nothing open: nothing to do

  const std::string& b = state->data;
  // 54 is where the data starts: 30 bytes of fixed header, 4 of the name and 20 of the Zip64
  // field.
  ASSERT_GE(b.size(), 54u);
  EXPECT_EQ(b.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(Le(b, 4, 2), 45u);  // version needed: Zip64
  EXPECT_EQ(Le(b, 6, 2), 6u);   // flags: super fast Deflate
  EXPECT_EQ(Le(b, 8, 2), 8u);   // method
  EXPECT_EQ(Le(b, 10, 4), 0u);  // no time, no date
  EXPECT_EQ(Le(b, 14, 4), Crc32(data));
  EXPECT_EQ(Le(b, 18, 4), b.size() - 54);  // compressed size
  EXPECT_EQ(Le(b, 22, 4), data.size());
  EXPECT_EQ(b.substr(26, 4), std::string("\x04\x00\x14\x00", 4));  // name and extra lengths
  EXPECT_EQ(b.substr(30, 4), "page");
  EXPECT_EQ(b.substr(34, 4), std::string("\x01\x00\x10\x00", 4));  // Zip64 field of zeros
  EXPECT_EQ(b.substr(38, 16), std::string(16, '\0'));
  EXPECT_EQ(Inflate(b.substr(54)), data);

  ASSERT_EQ(zip.Finished().size(), 1u);
  const ZipEntryRecord& r = zip.Finished()[0];
  EXPECT_EQ(r.end, b.size());
  EXPECT_EQ(r.central.substr(0, 4), "PK\x01\x02");
  EXPECT_EQ(Le(r.central, 4, 2), 0x0314u);  // made on Unix
  // The local header asks for 45 because it always has a Zip64 field. This record asks for 20, as
  // neither size nor the offset reached 0xffffffff and it therefore has no such field.
  EXPECT_EQ(Le(r.central, 6, 2), 20u);
  EXPECT_EQ(Le(r.central, 30, 2), 0u);  // no extra fields
  EXPECT_EQ(Le(r.central, 36, 2), 1u);  // text
  EXPECT_EQ(Le(r.central, 38, 4), 0100644u << 16);
  EXPECT_EQ(Le(r.central, 42, 4), 0u);  // its local header's offset
}

// An archive's pages are written by one writer each, each starting where the
// last finished entry ends: nothing passes between them but the directory.
TEST(ZipWriterTest, WritersInTurnMakeOneArchiveThatReadersTake) {
  TestDir dir;
  auto state = std::make_shared<MemTmpFile::State>();
  MemTmpFile file(state);
  ZipDirectory zdir;
  // The pages cover a repeated name, a name beyond ASCII, an entry without data and data that does
  // not compress.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"report", "1"}, {"Отчёт за май", std::string(300000, 'z')}, {"report", ""}, {"last", Random(70000)}};
  for (std::size_t i = 0; i < pages.size(); i += 2) {
    // Two entries per writer: Create finishes the open one.
    ZipWriter zip(file, zdir.end);
    for (std::size_t j = i; j < i + 2; ++j) {
      auto w = zip.Create(pages[j].first);
      ASSERT_TRUE(w) << w.error().What();
      ASSERT_FALSE((*w)->Write(pages[j].second));
    }
    ASSERT_FALSE(zip.Finish());
    ASSERT_EQ(zip.Finished().size(), 2u);
    // Order matters: Add takes over the end offset of the entry it is given, so the last one added
    // decides where the next writer, or the central directory, starts.
    for (const auto& e : zip.Finished()) zdir.Add(e);
    EXPECT_EQ(zdir.end, state->data.size());
  }
  ASSERT_FALSE(WriteZipEnd(file, zdir));

  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(state->data, dir.path(), entries));
  ASSERT_EQ(entries.size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].first);
    EXPECT_EQ(entries[i].name, pages[i].first);
    EXPECT_EQ(entries[i].data, pages[i].second);
    EXPECT_EQ(entries[i].method, 8u);
    EXPECT_EQ(entries[i].dos_date, 0u);
    EXPECT_EQ(entries[i].central_extra, 0u);
    // Bit 11 marks a UTF-8 name, and only the second page has one beyond ASCII.
    EXPECT_EQ(entries[i].flag & 0x800, i == 1 ? 0x800u : 0u);
  }
  const std::string path = dir.path() + "/pages.zip";
  ASSERT_TRUE(SaveFile(path, state->data));
  std::string python = ReadWith("python3", path);
  // An empty answer skips the comparison, so the test does not depend on the program being there.
  // The same goes for the two readers below.
  if (!python.empty()) {
    EXPECT_EQ(python, "1 report\n300000 Отчёт за май\n0 report\n70000 last\n");
  }
  std::string unzip = ReadWith("unzip", path);
  if (!unzip.empty()) {
    EXPECT_EQ(unzip, "report\nОтчёт за май\nreport\nlast\n");
  }
  std::string tar = ReadWith("bsdtar", path);
  if (!tar.empty()) {
    EXPECT_EQ(tar, std::to_string(1 + 300000 + 70000) + "\n");
  }
}

TEST(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone) {
  auto state = std::make_shared<MemTmpFile::State>();
  MemTmpFile file(state);
  ASSERT_FALSE(WriteZipEnd(file, ZipDirectory{}));
  // The end record is 22 bytes: the signature and 18 bytes of zeros for its counts, size, offset
  // and comment length.
  EXPECT_EQ(state->data, std::string("PK\x05\x06") + std::string(18, '\0'));
}

// 65,535 entries and more do not fit the end record: the Zip64 end record and
// its locator carry the count.
TEST(ZipWriterTest, ManyEntriesGetTheZip64EndRecords) {
  TestDir dir;
  auto state = std::make_shared<MemTmpFile::State>();
  MemTmpFile file(state);
  ZipDirectory zdir;
  constexpr int kEntries = 65536;
  ZipWriter zip(file, 0);
  for (int i = 0; i < kEntries; ++i) {
    auto w = zip.Create(std::to_string(i));
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Write("x"));
  }
  ASSERT_FALSE(zip.Finish());
  for (const auto& e : zip.Finished()) zdir.Add(e);
  ASSERT_FALSE(WriteZipEnd(file, zdir));
  const std::string& b = state->data;
  // Counted back from the end of the file: 22 bytes of end record, before it 20 of locator, and
  // before that 56 of Zip64 end record, which therefore starts at end - 76.
  const std::size_t end = b.size() - 22;
  EXPECT_EQ(b.substr(end, 4), "PK\x05\x06");
  EXPECT_EQ(Le(b, end + 8, 2), 0xffffu);
  EXPECT_EQ(b.substr(end - 20, 4), "PK\x06\x07");
  EXPECT_EQ(b.substr(end - 76, 4), "PK\x06\x06");
  // Offset 32 holds the second of the record's two entry counts, the total over all disks.
  EXPECT_EQ(Le(b, end - 76 + 32, 8), static_cast<std::uint64_t>(kEntries));

  const std::string path = dir.path() + "/many.zip";
  ASSERT_TRUE(SaveFile(path, b));
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    const std::string cmd =
        "python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
        "print(len(z.infolist()), z.read(\"0\"), z.read(\"65535\"))' " +
        path;
    std::string out;
    if (std::FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    EXPECT_EQ(out, "65536 b'x' b'x'\n");
  }
}

TEST(ZipWriterTest, NamesThatCannotBeStoredAndFileFailures) {
  auto state = std::make_shared<MemTmpFile::State>();
  MemTmpFile file(state);
  ZipWriter zip(file, 0);
  // The explicit length keeps the NUL inside the name; built from the literal alone, the string
  // would stop at "a".
  EXPECT_EQ(zip.Create(std::string("a\0b", 3)).error().What(), "zip: create entry: name contains a NUL byte");
  EXPECT_EQ(zip.Create(std::string(65536, 'n')).error().What(), "zip: create entry: name longer than 65535 bytes");
  // Names are checked before the file is touched, so a refused one leaves no bytes and no stored
  // error.
  EXPECT_TRUE(state->data.empty());
  // Neither breaks the writer; a failing file does.
  ASSERT_TRUE(zip.Create("ok"));
  state->fail_writes = true;
  // Create finishes "ok" first, so the failure comes from closing that entry, before anything of
  // "second" is written.
  auto w = zip.Create("second");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "write mem: no space left on device");
  state->fail_writes = false;
  // The file works again, but the writer keeps its first error and returns it without trying
  // another write.
  EXPECT_EQ(zip.Finish().What(), "write mem: no space left on device");
  EXPECT_EQ(zip.Create("third").error().What(), "write mem: no space left on device");
}

}  // namespace
}  // namespace internal::export_tools
