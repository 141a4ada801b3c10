/*
 * Produces a multipart/form-data body piece by piece on another writer. CreateFormFile and
 * WriteField both go through CreatePart, which writes the delimiter and the part's header; content
 * then follows directly on the output. A file's content is added with Write after CreateFormFile,
 * and Close must come last because it writes the final delimiter. Two flags, started_ and closed_,
 * decide the form of the delimiter and refuse late parts.
 */
#include "tools/remote/multipart.hpp"

#include <random>

namespace tools::remote {
namespace {

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 30; ++i) {
    // One byte gives two digits, high half first: 0x3f becomes "3f". Thirty rounds therefore fill
    // the 60 reserved characters.
    const unsigned b = rd() & 0xff;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Backslashes and double quotes escaped for a quoted header parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Error WriteAll(Writer& w, std::string_view data) {
  auto n = w.Write(data);
  if (!n) return n.error();
  return {};
}

}  // namespace

MultipartWriter::MultipartWriter(Writer& out) : out_(out), boundary_(RandomBoundary()) {}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Error MultipartWriter::CreatePart(const std::string& disposition, std::string_view content_type) {
  if (closed_) return Error::New("tools remote: multipart writer is closed");
  // The line break before a delimiter ends the previous part's content, which Write leaves
  // unterminated. The first part has nothing to end, so it starts with "--" alone.
  std::string head = started_ ? "\r\n--" : "--";
  head += boundary_;
  head += "\r\n";
  // Header fields in name order.
  head += "Content-Disposition: ";
  head += disposition;
  head += "\r\n";
  if (!content_type.empty()) {
    head += "Content-Type: ";
    head += content_type;
    head += "\r\n";
  }
  head += "\r\n";
  started_ = true;
  return WriteAll(out_, head);
}

Error MultipartWriter::CreateFormFile(std::string_view fieldname, std::string_view filename) {
  return CreatePart("form-data; name=\"" + EscapeQuotes(fieldname) + "\"; filename=\"" +
                        EscapeQuotes(filename) + "\"",
                    "application/octet-stream");
}

Error MultipartWriter::WriteField(std::string_view fieldname, std::string_view value) {
  if (Error err = CreatePart("form-data; name=\"" + EscapeQuotes(fieldname) + "\"", {})) return err;
  return WriteAll(out_, value);
}

Result<std::size_t> MultipartWriter::Write(std::string_view data) {
  if (closed_) return Fail(Error::New("tools remote: multipart writer is closed"));
  return out_.Write(data);
}

Error MultipartWriter::Close() {
  if (closed_) return {};
  // Set before the tail is written, so a second Close returns at once and never writes another
  // closing boundary.
  closed_ = true;
  std::string tail = started_ ? "\r\n--" : "--";
  tail += boundary_;
  tail += "--\r\n";
  return WriteAll(out_, tail);
}

}  // namespace tools::remote
