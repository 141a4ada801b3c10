// Build-time tool: compiles files into a C++ source as gzip-compressed string
// literals, for the documentation page's assets (see docs.hpp, Assets()).
//
//   docs_embed OUTPUT.cpp NAME=FILE...
//
// The table keeps the order of the arguments.

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// gzip framing (not bare zlib), so the bytes can be sent as Content-Encoding: gzip.
bool Gzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Three-digit octal escapes only: a shorter escape followed by a digit would
// read as a different byte.
void AppendLiteral(std::ostringstream& os, const std::string& bytes) {
  char esc[8];
  os << "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(bytes[i]));
    os << esc;
    if (i % 64 == 63 && i + 1 < bytes.size()) os << "\"\n    \"";
  }
  os << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: docs_embed OUTPUT.cpp NAME=FILE...\n";
    return 2;
  }
  std::ostringstream os;
  os << "// Generated at build time by docs_embed; do not edit.\n"
        "#include \"docs/docs.hpp\"\n\n"
        "namespace docs {\n\nnamespace {\n\n";
  struct Entry {
    std::string name;
    std::size_t size;
  };
  std::vector<Entry> entries;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "docs_embed: expected NAME=FILE, got " << arg << "\n";
      return 2;
    }
    const std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
    std::string data, gz;
    if (!ReadFile(path, data)) {
      std::cerr << "docs_embed: cannot read " << path << "\n";
      return 1;
    }
    if (!Gzip(data, gz)) {
      std::cerr << "docs_embed: cannot compress " << path << "\n";
      return 1;
    }
    os << "constexpr char kGzip" << entries.size() << "[] =\n    ";
    AppendLiteral(os, gz);
    os << ";\n\n";
    entries.push_back({name, data.size()});
  }
  os << "constexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    os << "    {\"" << entries[i].name << "\", {kGzip" << i << ", sizeof kGzip" << i << " - 1}, " << entries[i].size
       << "},\n";
  os << "};\n\n}  // namespace\n\nstd::span<const Asset> Assets() { return kAssets; }\n\n}  // namespace docs\n";

  const std::string text = os.str();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "docs_embed: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
