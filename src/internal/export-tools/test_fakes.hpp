#pragma once
// Test doubles shared by the export tools' tests (the logger double is
// tools/testing/logger.hpp).

#include <minizip/unzip.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/export-tools/row_decoder.hpp"
#include "internal/export-tools/tmp_file.hpp"
#include "internal/export-tools/writer.hpp"
#include "internal/plugin-use-case/export.hpp"

namespace internal::export_tools::testing {

using namespace std::chrono_literals;

// Collects everything written; fails every write once `fail_after` bytes have
// been accepted.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  ::tools::Error Write(std::string_view data) override {
    ++writes;
    if (data.size() > largest_write) largest_write = data.size();
    if (out.size() + data.size() > fail_after_) return ::tools::Error::New("disk full");
    out.append(data);
    return {};
  }
  std::string out;
  std::size_t writes = 0;
  std::size_t largest_write = 0;

 private:
  std::size_t fail_after_;
};

// A temporary file in memory, with failures on demand.
class MemTmpFile final : public TmpFile {
 public:
  struct State {
    std::string data;
    bool closed = false;
    bool fail_writes = false;
    bool fail_seeks = false;
    bool fail_rewinds = false;  // seeks to the start only
  };
  explicit MemTmpFile(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~MemTmpFile() override { s_->closed = true; }

  ::tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (s_->closed) return ::tools::Fail(::tools::Error::New("read: closed"));
    const std::size_t k = std::min(n, s_->data.size() - std::min(pos_, s_->data.size()));
    s_->data.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  ::tools::Error Close() override {
    s_->closed = true;
    return {};
  }
  ::tools::Error Write(std::string_view d) override {
    if (s_->fail_writes) return ::tools::Error::New("write mem: no space left on device");
    if (s_->data.size() < pos_ + d.size()) s_->data.resize(pos_ + d.size());
    s_->data.replace(pos_, d.size(), d);
    pos_ += d.size();
    return {};
  }
  ::tools::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (s_->fail_seeks || (s_->fail_rewinds && offset == 0 && whence == SEEK_SET))
      return ::tools::Fail(::tools::Error::New("seek mem: invalid argument"));
    const std::int64_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                                                   : static_cast<std::int64_t>(s_->data.size());
    pos_ = static_cast<std::size_t>(base + offset);
    return static_cast<std::int64_t>(pos_);
  }
  const std::string& Name() const override { return name_; }

 private:
  std::shared_ptr<State> s_;
  std::size_t pos_ = 0;
  std::string name_ = "mem";
};

// Hands out MemTmpFiles (keeping their states for inspection), or an error.
class MemTmpFiles final : public TmpFileCreator {
 public:
  ::tools::Result<std::unique_ptr<TmpFile>> CreateTmpFile(const ::tools::Context&) override {
    if (fail)
      return ::tools::Fail(
          ::tools::Wrap(::tools::Error::New("open /nowhere/1: no such file or directory"),
                        "use_case - CreateTmpFile CreateTemp failed"));
    auto s = std::make_shared<MemTmpFile::State>();
    s->fail_writes = fail_writes;
    s->fail_seeks = fail_seeks;
    states.push_back(s);
    return std::make_unique<MemTmpFile>(s);
  }
  bool fail = false;
  bool fail_writes = false;
  bool fail_seeks = false;
  std::vector<std::shared_ptr<MemTmpFile::State>> states;
};

// A fresh directory under the system's temporary directory, removed with its files.
class TestDir {
 public:
  TestDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "export-tools-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      out.push_back(e.path().string());
    return out;
  }

 private:
  std::string path_;
};

// Open file descriptors of this process.
inline int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Hands out a string in reads of at most `chunk` bytes.
class StringReader final : public ::tools::Reader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  ::tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A closed queue holding the rows given as JSON texts (one list each), one
// batch per row.
inline std::shared_ptr<plugin_use_case::RowsQueue> QueueOf(const std::vector<std::string>& rows) {
  auto q = std::make_shared<plugin_use_case::RowsQueue>(rows.size() + 1);
  for (const auto& r : rows) {
    StringReader body(r);
    RowDecoder decoder(body);
    plugin_use_case::RowBatch batch;
    auto n = decoder.NextRows(batch);
    if (!n || *n != 1) std::abort();
    q->Send(::tools::Context::Background(), std::move(batch));
  }
  q->Close();
  return q;
}

// One entry of a zip archive as read back with minizip's reader.
struct ZipEntry {
  std::string name;
  unsigned long method = 0;
  unsigned long dos_date = 0;
  unsigned long flag = 0;
  unsigned long central_extra = 0;  // bytes of extra fields in the central directory
  std::string data;
};

// Reads a whole archive (saved under dir); false when minizip cannot read it.
inline bool ReadZip(const std::string& bytes, const std::string& dir, std::vector<ZipEntry>& out) {
  const std::string path = dir + "/read.zip";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  unzFile z = unzOpen64(path.c_str());
  if (z == nullptr) return false;
  bool ok = true;
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
    unz_file_info64 info{};
    char name[4096];
    if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(z) != UNZ_OK) {
      ok = false;
      break;
    }
    ZipEntry e{name, info.compression_method, info.dosDate, info.flag, info.size_file_extra, {}};
    char buf[65536];
    int n;
    while ((n = unzReadCurrentFile(z, buf, sizeof buf)) > 0)
      e.data.append(buf, static_cast<std::size_t>(n));
    // unzCloseCurrentFile checks the CRC once everything has been read.
    if (n < 0 || unzCloseCurrentFile(z) != UNZ_OK) ok = false;
    out.push_back(std::move(e));
  }
  unzClose(z);
  std::remove(path.c_str());
  return ok;
}

// Writes bytes to a new file at path; false when it cannot.
inline bool SaveFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// What the common readers make of an archive after reading every entry in
// full (so CRCs and sizes are checked): python3 "<size> <name>" per entry,
// bsdtar the total size, unzip the number of entries; "" when the tool is
// missing.
inline std::string ReadWith(const std::string& tool, const std::string& path) {
  std::string cmd;
  if (tool == "python3") {
    cmd =
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    n = 0\n"
        "    with z.open(i) as f:\n"
        "        while (b := f.read(1 << 20)): n += len(b)\n"
        "    print(n, i.filename)' " +
        path;
  } else if (tool == "bsdtar") {
    cmd = "bsdtar -tvf " + path + " >/dev/null && bsdtar -xOf " + path + " | wc -c";
  } else {
    cmd = "unzip -tq " + path + " >/dev/null && unzip -Z1 " + path;
  }
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return "";
  std::string out;
  if (std::FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    if (::pclose(f) != 0) return "failed: " + out;
  }
  return out;
}

}  // namespace internal::export_tools::testing
