#include "internal/export-tools/row_decoder.hpp"

#include <boost/json/value_stack.hpp>
#include <limits>
#include <utility>
#include <vector>

#include "internal/export-tools/debug_text.hpp"
#include "internal/export-tools/json_scanner.hpp"
#include "tools/text/format.hpp"

namespace internal::export_tools {

const ::tools::Error ErrEndOfStream = ::tools::Error::New("EOF");

std::string ValueTooLargeError::Text() const {
  return ::tools::Sprintf("json: value longer than %d bytes", static_cast<long long>(kMaxValueBytes));
}

namespace {

using plugin_use_case::RowBatch;
using plugin_use_case::ValueKind;

// Builds a boost::json value, numbers as doubles.
class TreeSink {
 public:
  explicit TreeSink(boost::json::storage_ptr sp) : stack_(), sp_(std::move(sp)) { stack_.reset(sp_); }
  void BeginArray() { counts_.push_back(0); }
  void EndArray() {
    stack_.push_array(counts_.back());
    counts_.pop_back();
    Count();
  }
  void BeginObject() { counts_.push_back(0); }
  void Key(std::string_view k) { stack_.push_key(k); }
  void EndObject() {
    stack_.push_object(counts_.back());
    counts_.pop_back();
    Count();
  }
  void String(std::string_view s) {
    stack_.push_string(s);
    Count();
  }
  void Number(double d) {
    stack_.push_double(d);
    Count();
  }
  void Bool(bool b) {
    stack_.push_bool(b);
    Count();
  }
  void Null() {
    stack_.push_null();
    Count();
  }
  boost::json::value Release() { return stack_.release(); }

 private:
  void Count() {
    if (!counts_.empty()) ++counts_.back();
  }
  boost::json::value_stack stack_;
  boost::json::storage_ptr sp_;
  std::vector<std::size_t> counts_;
};

}  // namespace

// The row rules, on the scanner.
struct RowDecoder::Impl : JsonScanner {
  explicit Impl(::tools::Reader& b) : JsonScanner(b) {}

  std::size_t row_limit = std::numeric_limits<std::size_t>::max();  // values kept per row
  DebugSink debug;

  // One row at p (not whitespace) into batch: its first row_limit values, the
  // others counted in dropped. With `resume`, p is where a kResume left off
  // (the next value of a row past its kept values) and dropped goes on counting.
  St ParseRow(const char*& p, RowBatch& batch, std::size_t& dropped, bool resume) {
    const char* q = p;
    std::size_t kept = row_limit;
    bool after_comma = true;
    if (resume) goto values;
    dropped = 0;
    kept = 0;
    after_comma = false;
    if (*q == 'n') {
      if (St st = ParseLiteral(q, "null"); st != St::kOk) return st;
      p = q;
      return St::kOk;
    }
    if (*q != '[') {
      const char* kind = *q == '{' ? "object" : *q == '"' ? "string" : (*q == 't' || *q == 'f') ? "bool" : "number";
      if (*q != '{' && *q != '"' && *q != 't' && *q != 'f' && *q != '-' && !IsDigit(*q))
        return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of value");
      return Fail(q, std::string("cannot unmarshal ") + kind + " into a row");
    }
    ++q;
    SkipSpace(q);
    if (q == e) return NeedMore(q);
    if (*q == ']') {
      p = q + 1;
      return St::kOk;
    }
  values:
    // Past the kept values, the start of the last value that is only counted:
    // what comes before it is checked, so a row that needs more of the body goes
    // on from there (kResume) instead of being held whole and read again.
    const char* mark = nullptr;
    const auto need_more = [&](const char* at) {
      if (mark == nullptr || eof) return NeedMore(at);
      p = mark;
      return St::kResume;
    };
    for (;;) {
      SkipSpace(q);
      if (kept == row_limit && after_comma) mark = q;
      if (q == e) return need_more(q);
      if (kept == row_limit) {
        // Past the columns the row is already a mismatch: what is left is
        // checked and counted, never kept.
        if (St st = SkipValue(q); st != St::kOk) return st == St::kNeedMore ? need_more(q) : st;
        ++dropped;
      } else {
        ++kept;
        if (St st = ParseRowValue(q, batch); st != St::kOk) return st;
      }
      SkipSpace(q);
      if (q == e) {
        const St st = need_more(q);
        if (st == St::kResume) --dropped;  // the value at mark is read again
        return st;
      }
      if (*q == ',') {
        ++q;
        after_comma = true;
        continue;
      }
      if (*q == ']') {
        p = q + 1;
        return St::kOk;
      }
      return Fail(q, "invalid character " + Quoted(*q) + " after array element");
    }
  }

  // One value of a row at q (not whitespace), parsed without keeping it.
  St SkipValue(const char*& q) {
    switch (*q) {
      case '"':
        scratch.clear();
        return ParseString(q, scratch);
      case 't': return ParseLiteral(q, "true");
      case 'f': return ParseLiteral(q, "false");
      case 'n': return ParseLiteral(q, "null");
      case '[':
      case '{':
        debug.Reset();
        return ParseValue(q, debug, 1);
      default: {
        if (*q != '-' && !IsDigit(*q))
          return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of value");
        double d;
        return ParseNumber(q, d);
      }
    }
  }

  // One value of a row at q (not whitespace) into batch.
  St ParseRowValue(const char*& q, RowBatch& batch) {
    {
      switch (*q) {
        case '"': {
          std::string& text = batch.TextBuffer();
          const std::size_t start = text.size();
          if (St st = ParseString(q, text); st != St::kOk) return st;
          batch.AddTextFrom(ValueKind::kString, start);
          break;
        }
        case 't':
          if (St st = ParseLiteral(q, "true"); st != St::kOk) return st;
          batch.AddBool(true);
          break;
        case 'f':
          if (St st = ParseLiteral(q, "false"); st != St::kOk) return st;
          batch.AddBool(false);
          break;
        case 'n':
          if (St st = ParseLiteral(q, "null"); st != St::kOk) return st;
          batch.AddNull();
          break;
        case '[':
        case '{': {
          debug.Reset();
          if (St st = ParseValue(q, debug, 1); st != St::kOk) return st;
          batch.AddComposite(debug.Result());
          break;
        }
        default: {
          if (*q != '-' && !IsDigit(*q))
            return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of value");
          double d;
          if (St st = ParseNumber(q, d); st != St::kOk) return st;
          batch.AddNumber(d);
        }
      }
    }
    return St::kOk;
  }
};

RowDecoder::RowDecoder(::tools::Reader& body) : impl_(std::make_unique<Impl>(body)) {}
RowDecoder::~RowDecoder() = default;

std::uint64_t RowDecoder::Offset() const { return impl_->consumed + impl_->pos; }

void RowDecoder::LimitRowValues(std::size_t n) { impl_->row_limit = n; }

void RowDecoder::StopReadingWhen(const ::tools::Context& ctx) { impl_->stop = ctx; }

::tools::Result<boost::json::value> RowDecoder::NextValue(boost::json::storage_ptr sp) {
  Impl& im = *impl_;
  auto more = im.NextStart();
  if (!more) return ::tools::Fail(more.error());
  if (!*more) return ::tools::Fail(ErrEndOfStream);
  for (;;) {
    TreeSink sink(sp);
    im.e = im.buf.get() + im.end;
    const char* p = im.buf.get() + im.pos;
    const St st = im.ParseValue(p, sink, 0);
    if (st == St::kOk) {
      const auto len = static_cast<std::size_t>(p - (im.buf.get() + im.pos));
      if (len > kMaxValueBytes) return ::tools::Fail(::tools::Error::Make<ValueTooLargeError>());
      im.pos += len;
      return sink.Release();
    }
    if (st == St::kError) return ::tools::Fail(im.SyntaxError());
    if (::tools::Error err = im.Fill()) return ::tools::Fail(err);
  }
}

::tools::Result<std::size_t> RowDecoder::NextRows(RowBatch& batch) {
  Impl& im = *impl_;
  std::size_t added = 0;
  std::size_t dropped = 0;
  bool resume = false;       // a long row goes on at pos
  std::uint64_t row_at = 0;  // body offset of the row's first byte
  const auto too_large = [&] {
    batch.DropOpenRow();
    return ::tools::Fail(::tools::Error::Make<ValueTooLargeError>());
  };
  for (;;) {
    if (!resume) {
      while (im.pos < im.end && IsSpace(im.buf[im.pos])) ++im.pos;
      if (im.pos == im.end) {
        if (im.eof) return added;
        if (::tools::Error err = im.Fill()) return ::tools::Fail(err);
        continue;
      }
      row_at = im.consumed + im.pos;
    }
    im.e = im.buf.get() + im.end;
    const char* p = im.buf.get() + im.pos;
    const St st = im.ParseRow(p, batch, dropped, resume);
    const std::uint64_t through = im.consumed + static_cast<std::uint64_t>(p - im.buf.get());
    if (st == St::kOk) {
      if (through - row_at > kMaxValueBytes) return too_large();
      batch.EndRow(dropped);
      im.pos = static_cast<std::size_t>(p - im.buf.get());
      resume = false;
      ++added;
      if (batch.Bytes() >= kRowBatchBytes) return added;
      continue;
    }
    if (st == St::kResume) {
      // The row's text is never held whole: only what follows p is kept.
      im.pos = static_cast<std::size_t>(p - im.buf.get());
      resume = true;
      if (through - row_at >= kMaxValueBytes) return too_large();
    } else if (st == St::kError) {
      batch.DropOpenRow();
      return ::tools::Fail(im.SyntaxError());
    } else {
      batch.DropOpenRow();  // retried from its start once more of the body has been read
    }
    if (::tools::Error err = im.Fill()) {
      batch.DropOpenRow();
      return ::tools::Fail(err);
    }
  }
}

}  // namespace internal::export_tools
