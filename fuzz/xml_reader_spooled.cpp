// The XML reader the way the service reads a document: spooled to a mapped
// temporary file and parsed while it arrives in pieces. The first two bytes
// choose the pieces' size, the parse's window, whether the download has a
// thread of its own and whether the mapping is shorter than the document; the
// rest is the document. Property: the answer is exactly that of a parse of
// the whole text (the same error, or the same lists), and no temporary bytes
// are left. The lowest bit of the second byte also lets a second thread read
// the rows' second half whenever it can (a large document's path).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "internal/file-xml/plugin-service/doc_spool.hpp"
#include "internal/file-xml/plugin-service/page_buffer.hpp"
#include "internal/file-xml/plugin-service/xml_parser.hpp"

namespace {

namespace ps = internal::file_xml::plugin_service;

class PieceReader final : public tools::Reader {
 public:
  PieceReader(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, piece_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

std::string Describe(const tools::Result<ps::XMLScheme>& r) {
  if (!r) return "error: " + r.error().What();
  std::string out;
  auto list = [&out](ps::StringList l) {
    out += std::to_string(l.size()) + ":";
    for (auto s : l) out += std::to_string(s.size()) + ":" + std::string(s);
    out += ";";
  };
  list(r->Columns());
  list(r->DataTypes());
  list(r->FieldTypes());
  for (std::size_t i = 0; i < r->Items().size(); ++i) list(r->Items()[i].Field());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 2, size - 2);
  ps::SpoolOptions opt;
  opt.chunk = 1 + (data[0] & 0x3F);
  opt.window = 64 + data[1];
  opt.overlap = (data[0] & 0x40) != 0;
  opt.reserve = (data[0] & 0x80) != 0 ? 4096 : std::size_t{1} << 20;
  opt.second_thread = data[1] & 1;
  {
    PieceReader body(doc, opt.chunk);
    ps::SpooledDocument got = ps::ReadAndParse(tools::Context(), body, -1, opt);
    fuzz::Check(!got.read_error, "no read error");
    fuzz::Check(got.bytes == doc.size(), "every byte read");
    if (!doc.empty()) fuzz::Check(Describe(got.scheme) == Describe(ps::ParseXml(doc)), "same answer as whole");
  }
  fuzz::Check(ps::HeldTempBytes() == 0, "no temporary bytes left");
  return 0;
}
