#include "internal/export-tools/xml_export.hpp"

#include <stdexcept>

#include "internal/export-tools/value_to_string.hpp"
#include "internal/plugin-use-case/errors.hpp"

namespace internal::export_tools {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool InXmlCharRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at the start of s (s not empty, s[0] >= 0x80).
// Returns its length, or 0 when the first byte does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if (i > 1 && (b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return len;
}

// Every tag and element of the document goes through here, so that the first
// write error is reported at the step that met it.
class Encoder {
 public:
  explicit Encoder(Writer& w) : buf_(w) {}

  ::tools::Error StartTag(std::string_view name) {
    scratch_.clear();
    scratch_.push_back('<');
    scratch_.append(name);
    scratch_.push_back('>');
    return buf_.Write(scratch_);
  }
  ::tools::Error EndTag(std::string_view name) {
    scratch_.clear();
    scratch_ += "</";
    scratch_.append(name);
    scratch_.push_back('>');
    return buf_.Write(scratch_);
  }
  ::tools::Error TextElement(std::string_view name, std::string_view text) {
    scratch_.clear();
    scratch_.push_back('<');
    scratch_.append(name);
    scratch_.push_back('>');
    AppendEscapedText(scratch_, text);
    scratch_ += "</";
    scratch_.append(name);
    scratch_.push_back('>');
    return buf_.Write(scratch_);
  }
  ::tools::Error ValueElement(std::string_view name, const ::tools::json::Any& v) {
    if (v.is_string()) return TextElement(name, v.get_string());
    value_.clear();
    AppendValueString(value_, v, false);
    return TextElement(name, value_);
  }
  ::tools::Error Flush() { return buf_.Flush(); }

 private:
  BufferedWriter buf_;
  std::string scratch_;  // reused: one element at a time
  std::string value_;
};

::tools::Error MarshalRow(Encoder& enc, const plugin_use_case::Row& row, std::size_t columns) {
  if (row.size() != columns)
    return plugin_use_case::NewColumnNumberMismatchError(static_cast<int>(columns),
                                                         static_cast<int>(row.size()));
  if (auto err = enc.StartTag("Items"))
    return ::tools::Wrap(err, "use_case marshalRow EncodeToken failed");
  for (const auto& v : row) {
    if (auto err = enc.ValueElement("Field", v))
      return ::tools::Wrap(err, "use_case marshalRow EncodeElement failed");
  }
  if (auto err = enc.EndTag("Items"))
    return ::tools::Wrap(err, "use_case marshalRow EncodeToken failed");
  return {};
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view s) {
  std::size_t i = 0, run = 0;  // s[run, i) is copied as is
  const auto flush_run = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = DecodeUtf8(s.substr(i), cp);
      if (n != 0 && InXmlCharRange(cp)) {
        i += n;
        continue;
      }
      flush_run();
      out += kReplacement;
      i += n != 0 ? n : 1;
      run = i;
      continue;
    }
    std::string_view esc;
    switch (c) {
      case '"':
        esc = "&#34;";
        break;
      case '\'':
        esc = "&#39;";
        break;
      case '&':
        esc = "&amp;";
        break;
      case '<':
        esc = "&lt;";
        break;
      case '>':
        esc = "&gt;";
        break;
      case '\t':
        esc = "&#x9;";
        break;
      case '\n':
        esc = "&#xA;";
        break;
      case '\r':
        esc = "&#xD;";
        break;
      default:
        if (c < 0x20) esc = kReplacement;
    }
    if (esc.empty()) {
      ++i;
      continue;
    }
    flush_run();
    out += esc;
    run = ++i;
  }
  flush_run();
}

::tools::Error exportTo(const ::tools::Context& ctx, Writer& w,
                        const std::vector<plugin_use_case::ColumnInfo>& columns,
                        plugin_use_case::RowsQueue* rows) {
  if (rows == nullptr) throw std::logic_error("nil params field");

  Encoder enc(w);
  const auto encode_failed = [](const ::tools::Error& e) {
    return ::tools::Wrap(e, "use_case useCase exportTo Encode failed");
  };
  if (auto err = enc.StartTag("xmlExportScheme")) return encode_failed(err);
  for (const auto& c : columns)
    if (auto err = enc.TextElement("Columns", c.Name)) return encode_failed(err);
  for (const auto& c : columns)
    if (auto err = enc.TextElement("FieldTypes", c.ColumnType)) return encode_failed(err);

  for (;;) {
    ::tools::ChanStatus st;
    std::optional<plugin_use_case::Row> row = rows->Recv(ctx, &st);
    if (!row) {
      if (st == ::tools::ChanStatus::kClosed) break;
      ::tools::Error cause = ctx.Err();
      return ::tools::Wrap(cause ? cause : ::tools::ErrCanceled,
                           "use_case useCase exportTo Recv failed");
    }
    if (auto err = MarshalRow(enc, *row, columns.size())) {
      // What came before the bad row stays in the output; the row's own error is
      // the one worth reporting.
      enc.Flush();
      return ::tools::Wrap(err, "use_case useCase exportTo marshalRow failed");
    }
  }

  if (auto err = enc.EndTag("xmlExportScheme")) return encode_failed(err);
  if (auto err = enc.Flush()) return ::tools::Wrap(err, "use_case useCase exportTo Flush failed");
  return {};
}

}  // namespace internal::export_tools
