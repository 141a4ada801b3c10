#include "internal/export-tools/xml_export.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <optional>
#include <span>
#include <stdexcept>

#include "internal/export-tools/value_to_string.hpp"
#include "internal/plugin-use-case/errors.hpp"
#include "tools/text/utf8.hpp"

namespace internal::export_tools {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool InXmlCharRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Bytes that need more than a copy: markup, control and non-ASCII bytes.
struct EscapeTable {
  bool special[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
    for (unsigned char c : {'"', '\'', '&', '<', '>'}) special[c] = true;
  }
};
constexpr EscapeTable kEscape;

// The most output bytes one input byte can become ("\"" -> "&#34;").
constexpr std::size_t kMaxEscapedGrowth = 5;

inline char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// s as element text at p, which has room for kMaxEscapedGrowth * s.size()
// bytes; returns the end of what was written.
char* WriteEscaped(char* p, std::string_view s) {
  const char* in = s.data();
  const char* const end = in + s.size();
  while (in < end) {
    // Plain bytes are copied as they are checked: 16 at a time while s has
    // 16 left, then one by one. Most texts are short, and a scan followed by an
    // out-of-line memcpy cost more than the copy itself. p has room for 16
    // bytes here: it has kMaxEscapedGrowth for each byte of s not yet written.
#if defined(__SSE2__)
    const __m128i below_space = _mm_set1_epi8(0x20);  // signed: also catches 0x80 and up
    for (; end - in >= 16; in += 16, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      __m128i special = _mm_cmplt_epi8(v, below_space);
      for (char c : {'"', '\'', '&', '<', '>'}) special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
      if (const int mask = _mm_movemask_epi8(special); mask != 0) {
        const int n = __builtin_ctz(static_cast<unsigned>(mask));
        in += n;
        p += n;
        break;
      }
    }
#endif
    while (in < end && !kEscape.special[static_cast<unsigned char>(*in)]) *p++ = *in++;
    if (in == end) break;
    const auto c = static_cast<unsigned char>(*in);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = ::tools::utf8::Decode(std::string_view(in, static_cast<std::size_t>(end - in)), cp);
      if (n != 0 && InXmlCharRange(cp)) {
        std::memcpy(p, in, n);
        p += n;
      } else {
        p = Put(p, kReplacement);
      }
      in += n != 0 ? n : 1;
      continue;
    }
    switch (c) {
      case '"': p = Put(p, "&#34;"); break;
      case '\'': p = Put(p, "&#39;"); break;
      case '&': p = Put(p, "&amp;"); break;
      case '<': p = Put(p, "&lt;"); break;
      case '>': p = Put(p, "&gt;"); break;
      case '\t': p = Put(p, "&#x9;"); break;
      case '\n': p = Put(p, "&#xA;"); break;
      case '\r': p = Put(p, "&#xD;"); break;
      default: p = Put(p, kReplacement);  // other control characters
    }
    ++in;
  }
  return p;
}

// The most room reserved at once for one row.
constexpr std::size_t kMaxRowRoom = 1 << 20;

// A long text is escaped in slices of this many bytes, so that the output can
// leave between them.
constexpr std::size_t kTextSlice = 16 << 10;

// Where to cut s near `at` without splitting a UTF-8 sequence: before the last
// byte within 3 of `at` that is not a continuation byte. A longer run of
// continuation bytes belongs to no valid sequence and may be cut anywhere.
std::size_t CutPoint(std::string_view s, std::size_t at) {
  for (std::size_t i = at; i + 3 >= at && i > 0; --i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  return at;
}

// The document's bytes on their way to the writer: collected in one buffer and
// handed on in writes of about kExportWriteBuffer bytes. Once a document goes
// on past its first buffer, the writes happen on a thread of their own
// (WriteBehind) while the rows that follow are written out here; a short
// document is written by the caller alone. The first write error sticks.
class DocWriter {
 public:
  explicit DocWriter(Writer& w) : w_(w) { out_.reserve(kExportWriteBuffer + kTextSlice); }

  std::string& Out() { return out_; }
  bool Full() const { return out_.size() >= kExportWriteBuffer; }
  // Hands what is collected on, to be written behind.
  ::tools::Error Flush() {
    if (err_ || out_.empty()) return err_;
    if (!behind_) behind_.emplace(w_);
    err_ = behind_->Push(out_);
    return err_;
  }
  // Until everything handed on is written: the first write error.
  ::tools::Error Drain() {
    if (behind_ && !err_) err_ = behind_->Wait();
    return err_;
  }
  // Everything, the bytes collected last included, written when this returns.
  ::tools::Error FlushAll() {
    if (::tools::Error err = Drain()) return err;
    if (out_.empty()) return {};
    err_ = w_.Write(out_);
    out_.clear();
    return err_;
  }
  ::tools::Error FlushIfFull() { return Full() ? Flush() : err_; }
  // Escaped element text, a long one written out slice by slice.
  ::tools::Error Text(std::string_view s) {
    while (s.size() > kTextSlice) {
      const std::size_t cut = CutPoint(s, kTextSlice);
      AppendEscapedText(out_, s.substr(0, cut));
      s.remove_prefix(cut);
      if (auto err = FlushIfFull()) return err;
    }
    AppendEscapedText(out_, s);
    return {};
  }
  ::tools::Error Element(std::string_view name, std::string_view text) {
    out_.push_back('<');
    out_.append(name);
    out_.push_back('>');
    if (auto err = Text(text)) return err;
    out_ += "</";
    out_.append(name);
    out_.push_back('>');
    return FlushIfFull();
  }

 private:
  Writer& w_;
  std::string out_;
  ::tools::Error err_;
  std::optional<WriteBehind> behind_;  // last: joined before the rest goes
};

// length: the row's values as sent, which a limited decoder may not all have kept.
::tools::Error MarshalRow(DocWriter& doc, const plugin_use_case::RowBatch& batch,
                          std::span<const plugin_use_case::RowValue> row, std::size_t length, std::size_t columns) {
  using plugin_use_case::ValueKind;
  if (length != columns || row.size() != columns)
    return plugin_use_case::NewColumnNumberMismatchError(static_cast<int>(columns), static_cast<int>(length));
  // Room for the whole row at once when its texts are short (nearly always);
  // long ones go through DocWriter::Text piece by piece.
  std::size_t room = sizeof("<Items></Items>");
  bool short_texts = true;
  for (const auto& v : row) {
    room += sizeof("<Field></Field>") + kMaxNumberText;
    if (v.kind() == ValueKind::kString || v.kind() == ValueKind::kComposite) {
      room += kMaxEscapedGrowth * v.size();
      if (v.size() > kTextSlice) short_texts = false;
    }
  }
  std::string& out = doc.Out();
  if (short_texts && room <= kMaxRowRoom) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + room, [&](char* base, std::size_t) {
      char* p = Put(base + old, "<Items>");
      for (const auto& v : row) {
        p = Put(p, "<Field>");
        switch (v.kind()) {
          case ValueKind::kNumber: p = WriteNumberText(p, v.number); break;
          case ValueKind::kString:
          case ValueKind::kComposite: p = WriteEscaped(p, batch.Text(v)); break;
          case ValueKind::kTrue: p = Put(p, "true"); break;
          case ValueKind::kFalse: p = Put(p, "false"); break;
          case ValueKind::kNull: p = Put(p, "&lt;nil&gt;"); break;
        }
        p = Put(p, "</Field>");
      }
      p = Put(p, "</Items>");
      return static_cast<std::size_t>(p - base);
    });
    if (auto err = doc.FlushIfFull()) return ::tools::Wrap(err, "use_case marshalRow EncodeElement failed");
    return {};
  }
  out += "<Items>";
  for (const auto& v : row) {
    out += "<Field>";
    switch (v.kind()) {
      case ValueKind::kNumber:
        AppendNumberText(out, v.number);
        break;
      case ValueKind::kString:
      case ValueKind::kComposite:
        if (auto err = doc.Text(batch.Text(v)))
          return ::tools::Wrap(err, "use_case marshalRow EncodeElement failed");
        break;
      case ValueKind::kTrue:
        out += "true";
        break;
      case ValueKind::kFalse:
        out += "false";
        break;
      case ValueKind::kNull:
        out += "&lt;nil&gt;";
        break;
    }
    out += "</Field>";
  }
  out += "</Items>";
  if (auto err = doc.FlushIfFull()) return ::tools::Wrap(err, "use_case marshalRow EncodeElement failed");
  return {};
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + kMaxEscapedGrowth * s.size(), [&](char* p, std::size_t) {
    return static_cast<std::size_t>(WriteEscaped(p + old, s) - p);
  });
}

::tools::Error exportTo(const ::tools::Context& ctx, Writer& w,
                        const std::vector<plugin_use_case::ColumnInfo>& columns,
                        plugin_use_case::RowsQueue* rows) {
  if (rows == nullptr) throw std::logic_error("nil params field");

  DocWriter doc(w);
  const auto encode_failed = [](const ::tools::Error& e) {
    return ::tools::Wrap(e, "use_case useCase exportTo Encode failed");
  };
  doc.Out() += "<xmlExportScheme>";
  for (const auto& c : columns)
    if (auto err = doc.Element("Columns", c.Name)) return encode_failed(err);
  for (const auto& c : columns)
    if (auto err = doc.Element("FieldTypes", c.ColumnType)) return encode_failed(err);
  // A long head's writes fail as the head's.
  if (auto err = doc.Drain()) return encode_failed(err);

  for (;;) {
    ::tools::Error end;
    std::optional<plugin_use_case::RowBatch> batch = rows->Recv(ctx, &end);
    if (!batch) {
      if (end) return ::tools::Wrap(end, "use_case useCase exportTo Recv failed");
      break;
    }
    for (std::size_t i = 0; i < batch->Rows(); ++i) {
      if (auto err = MarshalRow(doc, *batch, batch->Row(i), batch->Length(i), columns.size())) {
        // What came before the bad row stays in the output; the row's own error is
        // the one worth reporting.
        (void)doc.FlushAll();
        return ::tools::Wrap(err, "use_case useCase exportTo marshalRow failed");
      }
    }
    rows->Recycle(std::move(*batch));
  }

  // The rows' writes fail as the rows'.
  if (auto err = doc.Drain())
    return ::tools::Wrap(::tools::Wrap(err, "use_case marshalRow EncodeElement failed"),
                         "use_case useCase exportTo marshalRow failed");
  doc.Out() += "</xmlExportScheme>";
  if (auto err = doc.FlushAll()) return ::tools::Wrap(err, "use_case useCase exportTo Flush failed");
  return {};
}

}  // namespace internal::export_tools
