/*
 * Guesses a MIME type from the first bytes of some content. Checks run from specific to general:
 * HTML tags and the XML declaration after leading blanks, then fixed signatures at offset 0, then
 * a scan for control bytes that separates binary data from plain text. The first match wins, and
 * some type is always returned.
 */
#include "tools/remote/sniff.hpp"

#include <array>
#include <cctype>

namespace tools::remote {
namespace {

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// An HTML tag signature matches case-insensitively and must be followed by a
// blank or ">".
bool HtmlSig(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Just the letters of the signature are compared without case, so signatures must be written
    // in upper case; "!", "-" and digits must match exactly.
    if (std::isalpha(static_cast<unsigned char>(sig[i]))) c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  const char next = data[sig.size()];
  return next == ' ' || next == '>';
}

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out, as they occur in
// text. Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool Binary(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Nothing past the first 512 bytes affects the result, including the control-byte scan.
  if (data.size() > 512) data = data.substr(0, 512);

  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWhitespace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  // The check on the following character keeps "<B" from claiming "<body>", which goes on to match
  // "<BODY".
  for (auto sig : kHtml)
    if (HtmlSig(trimmed, sig)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view prefix;
    const char* type;
  };
  static constexpr std::array<Exact, 13> kExact = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"Rar!\x1A\x07", "application/x-rar-compressed"},
  }};
  // Uses the untrimmed data, so a blank before "%PDF-" prevents a match. The byte order marks must
  // be tested before the control-byte scan, because UTF-16 text usually contains zero bytes.
  for (const auto& e : kExact)
    if (data.starts_with(e.prefix)) return e.type;
  // Bytes 4 to 7 differ between files and are not compared.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed because the signature starts with a zero byte: built from the
  // bare literal, the view would be empty and match any input.
  if (data.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (data.starts_with(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";

  // Empty input has no byte to reject and ends up as plain text.
  for (unsigned char c : data)
    if (Binary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tools::remote
