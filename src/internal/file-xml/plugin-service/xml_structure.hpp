#pragma once
// The parser of the document's structure (see xml_parser_impl.hpp for the
// reader's parts): elements, attributes and their nesting, and the layout that
// maps the document onto column lists and rows.
//
// Private to xml_parser.cpp, which includes it (through xml_split_join.hpp)
// and is its only includer: everything here has internal linkage (an unnamed
// namespace), so that the compiler sees the whole parse as one file and
// compiles the loop into one piece with its steps.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/file-xml/plugin-service/xml_parser.hpp"
#include "internal/file-xml/plugin-service/xml_parser_impl.hpp"
#include "tools/text/format.hpp"

namespace internal::file_xml::plugin_service {

namespace {

using detail::Store;
using xml::kT;
using xml::NameEnd;
using xml::SameBytes;
using xml::Shown;
using xml::SkipSpace;
using xml::StartsWith;
using xml::u8;
using xml::View;

// Attributes of one tag checked for repeats against each other as they come;
// past that, all of the tag's names are sorted once at its end.
constexpr std::size_t kPairwiseAttributes = 8;

// ---- The layout -----------------------------------------------------------------------

// Where an element stands in the layout, which decides what its children are.
enum class Mode : std::uint8_t {
  kRoot,
  kColumns,
  kDataTypes,
  kFieldTypes,
  kItems,
  kRow,
  kValue,  // a text: a name-list "item" or a row's "field"
  kSkip,
};

Mode ChildMode(Mode parent, std::string_view local) {
  switch (parent) {
    case Mode::kRoot:
      if (local == "columns") return Mode::kColumns;
      if (local == "data_types") return Mode::kDataTypes;
      if (local == "field_types") return Mode::kFieldTypes;
      if (local == "items") return Mode::kItems;
      return Mode::kSkip;
    case Mode::kColumns:
    case Mode::kDataTypes:
    case Mode::kFieldTypes:
      return local == "item" ? Mode::kValue : Mode::kSkip;
    case Mode::kItems:
      return local == "item" ? Mode::kRow : Mode::kSkip;
    case Mode::kRow:
      return local == "field" ? Mode::kValue : Mode::kSkip;
    case Mode::kValue:
    case Mode::kSkip:
      break;
  }
  return Mode::kSkip;
}

// The name without a "prefix:" (when both sides of the first colon are non-empty).
std::string_view LocalName(const u8* name, const u8* end) {
  // Names are short: a plain loop beats a call into the library's search.
  const u8* colon = name;
  while (colon < end && *colon != ':') ++colon;
  if (colon != end && colon > name && colon + 1 < end) return View(colon + 1, end);
  return View(name, end);
}

// ---- The parser -----------------------------------------------------------------------

// One pass over the document: the scanner checks what stands between the tags,
// the parser follows the elements and records where each value of the layout
// starts and ends, and whether it has to be decoded.
//
// A document still arriving is read in windows: the parser goes on while it
// is at least `window` bytes short of what has arrived, and waits for more
// there. Bytes not yet arrived read as zero, which no rule accepts, so a
// construct longer than the window ends in an error, never in a wrong
// reading; an error before the document is complete only says that the parse
// must be done again once it is (see Unsure()).
//
// A large document is read by two threads once it has all arrived (see
// TrySplit): the second reads from a row's end to the document's end, as if
// the first had just read up to there, into an index of its own; the first
// joins it when it gets there, and takes over its index or its error.
class Parser final : public xml::Scanner {
 public:
  Parser(Store& store, ArrivingDocument* arriving, std::size_t window, std::stop_token stop);
  ~Parser();

  bool Run() {
    if (arriving_ != nullptr && !Reach(0)) return false;
    next_check_ = NextCheck(0);
    const u8* q = Prolog(begin_);
    if (q == nullptr) return false;
    return Loop(StartTag(q));
  }

  std::size_t raw_values() const { return raw_values_; }
  // Whether a failed Run read a document not yet complete: its error may be
  // the edge of what had arrived.
  bool Unsure() const { return arriving_ != nullptr; }
  // Whether Run ended because a stop was asked for.
  bool Stopped() const { return stopped_; }

 private:
  struct Tail;

  // A parser for the rest of a complete document from a position where
  // `head`'s parse stands with the same open elements.
  Parser(const Parser& head, Store& out, const std::atomic<bool>& cancel);

  // The elements' loop, from q to the root's end tag.
  bool Loop(const u8* q) {
    while (q != nullptr && !stack_.empty()) {
      if (static_cast<std::size_t>(q - begin_) >= next_check_) {
        if (!Checkpoint(q)) return false;
        if (stack_.empty()) break;  // joined the second thread's reading
      }
      __builtin_prefetch(q + kPrefetchBytes);
      if (*q != '<') {
        q = Text(q);
        if (q == nullptr) break;
      }
      switch (q[1]) {
        case '/':
          q = EndTag(q);
          break;
        case '!':
          if (StartsWith(q, "<!--")) {
            q = Comment(q);
          } else if (StartsWith(q, "<![CDATA[")) {
            q = CData(q);
          } else {
            q = Fail(q, "unexpected \"<!\": expected a comment or a CDATA section");
          }
          raw_ = true;
          break;
        case '?':
          q = Pi(q);
          raw_ = true;
          break;
        default:
          q = StartTag(q);
          break;
      }
    }
    return q != nullptr;
  }

  // ---- The loop's rare stops: more of an arriving document, the second
  // thread's start and its join, a stop asked for.

  // False ends the parse: unsure, stopped, or joined with the second
  // thread's error. A join that took over the rest leaves the stack empty.
  bool Checkpoint(const u8* q);

  std::size_t NextCheck(std::size_t pos) const {
    std::size_t next = arriving_ != nullptr ? window_end_ : SIZE_MAX;
    if (tail_ != nullptr) {
      next = std::min(next, TailStart());
    } else if (split_bytes_ != 0 && arriving_ == nullptr) {
      // Inside the rows, the next stop between two of them comes within a
      // row's elements; elsewhere look now and then.
      const bool in_items = stack_.size() >= 2 && stack_[1].mode == Mode::kItems;
      next = std::min(next, pos + (in_items ? 1 : std::max<std::size_t>(split_bytes_ / 64, 1)));
    }
    if (cancel_ != nullptr || stop_.stop_possible()) next = std::min(next, pos + kCancelCheckBytes);
    return next;
  }

  // Between two rows of the items list, whose rows' element name is known.
  bool InRows() const {
    return stack_.size() == 2 && stack_[1].mode == Mode::kItems && stack_[1].child_length != 0 &&
           stack_[1].child_mode == Mode::kRow;
  }

  // At q, between two rows of a complete document: when enough is left,
  // starts the second thread at the end of the first row that ends past the
  // middle of what is left. The guess is checked when this parse gets there
  // (a row's end tag inside a comment, say, is not one).
  void TrySplit(const u8* q);
  std::size_t TailStart() const;
  bool SameOpenElements() const;
  bool Join();
  // Appends the second thread's index to this one's.
  void Merge(const Store& tail);

  // Waits until the document has arrived more than `window_` bytes past pos,
  // or in full.
  bool Reach(std::size_t pos) {
    bool complete = false;
    const std::optional<std::size_t> arrived = arriving_->WaitFor(pos + window_ + 1, complete);
    if (!arrived) return false;  // stays unsure
    end_ = begin_ + *arrived;
    if (complete) {
      arriving_ = nullptr;
      window_end_ = SIZE_MAX;
    } else {
      window_end_ = *arrived - window_;
      // The download is often far ahead: ask again soon, so that a second
      // thread can start as soon as it has ended.
      if (split_bytes_ != 0) window_end_ = std::min(window_end_, pos + kCompletionCheckBytes);
    }
    return true;
  }

  struct Frame {
    std::size_t name_offset;
    std::size_t name_length;
    Mode mode;
    // The name of this element's last child element and what it was, so that
    // the next sibling of the same name (a row's next field, the next row) is
    // known without looking its name up again. No child yet: length 0.
    std::size_t child_offset = 0;
    std::size_t child_length = 0;
    Mode child_mode = Mode::kSkip;
  };

  // ---- Errors: the element still open when the document ends

  std::string EndOfDocument() const override {
    if (stack_.empty()) return "unexpected end of document before the root element";
    const Frame& f = stack_.back();
    return tools::Sprintf(
        "unexpected end of document: element <%s> is not closed",
        Shown(std::string_view(reinterpret_cast<const char*>(begin_) + f.name_offset, f.name_length)));
  }

  // ---- Elements

  // q at '<' of a start tag.
  const u8* StartTag(const u8* lt) {
    const u8* name = lt + 1;
    const u8* name_end = nullptr;
    Mode parent = Mode::kSkip;
    Mode mode = Mode::kRoot;
    if (!stack_.empty()) {
      Frame& up = stack_.back();
      parent = up.mode;
      if (up.child_length != 0 && SameBytes(name, begin_ + up.child_offset, up.child_length) &&
          name[up.child_length] < 0x80 && !kT.name[name[up.child_length]]) {
        name_end = name + up.child_length;
        mode = up.child_mode;
      } else {
        name_end = NameEnd(name);
        if (name_end == nullptr) return Unexpected(name, "an element name");
        mode = ChildMode(parent, LocalName(name, name_end));
        up.child_offset = std::size_t(name - begin_);
        up.child_length = std::size_t(name_end - name);
        up.child_mode = mode;
      }
    } else {
      name_end = NameEnd(name);
      if (name_end == nullptr) return Unexpected(name, "an element name");
    }
    const u8* q = name_end;
    bool empty = false;
    if (*q == '>') {
      ++q;
    } else if ((q = Attributes(q, empty)) == nullptr) {
      return nullptr;
    }
    // Markup inside a value makes the value raw.
    raw_ = true;
    if (mode == Mode::kRow && store_.index_rows) store_.row_starts.push_back(store_.fields.size());
    if (empty) {
      if (mode == Mode::kValue) AddValue(parent, q, q, false);
      return q;
    }
    if (stack_.size() >= kMaxDepth)
      return Fail(lt, tools::Sprintf("elements nested deeper than %d levels", kMaxDepth));
    stack_.push_back({std::size_t(name - begin_), std::size_t(name_end - name), mode});
    if (mode == Mode::kValue) {
      value_start_ = q;
      raw_ = false;
      // Most values are a text and their end tag: read both here, past the
      // loop's turn for each.
      q = Text(q);
      if (q != nullptr && q[1] == '/') q = EndTag(q);
    }
    return q;
  }

  // The attributes after an element name, up to and past '>' or "/>".
  const u8* Attributes(const u8* q, bool& empty) {
    attributes_.clear();
    for (;;) {
      const u8* s = SkipSpace(q);
      if (*s == '>') return RepeatedAttribute() ? nullptr : s + 1;
      if (*s == '/') {
        if (s[1] != '>') return Unexpected(s + 1, "'>' after '/'");
        empty = true;
        return RepeatedAttribute() ? nullptr : s + 2;
      }
      if (s == q) return Unexpected(s, "whitespace, '>' or \"/>\"");
      const u8* e = NameEnd(s);
      if (e == nullptr) return Unexpected(s, "an attribute name, '>' or \"/>\"");
      const std::string_view name = View(s, e);
      if (attributes_.size() < kPairwiseAttributes &&
          std::find(attributes_.begin(), attributes_.end(), name) != attributes_.end())
        return Fail(s, tools::Sprintf("attribute %q appears twice", Shown(name)));
      attributes_.push_back(name);
      q = SkipSpace(e);
      if (*q != '=') return Unexpected(q, "'=' after the attribute name");
      q = SkipSpace(q + 1);
      if (*q != '"' && *q != '\'') return Unexpected(q, "a quoted attribute value");
      if ((q = AttributeValue(q)) == nullptr) return nullptr;
    }
  }

  // For a tag with more attributes than are checked pairwise: records the
  // first attribute (in document order) that repeats an earlier name. Sorting
  // keeps a tag of many attributes from costing the square of their number.
  bool RepeatedAttribute() {
    if (attributes_.size() <= kPairwiseAttributes) return false;
    std::sort(attributes_.begin(), attributes_.end(), [](std::string_view a, std::string_view b) {
      return a != b ? a < b : a.data() < b.data();
    });
    const char* first_repeat = nullptr;
    for (std::size_t i = 1; i < attributes_.size(); ++i) {
      // The second of a run of equal names is that name's first repeat.
      if (attributes_[i] == attributes_[i - 1] && (i < 2 || attributes_[i - 2] != attributes_[i]) &&
          (first_repeat == nullptr || attributes_[i].data() < first_repeat))
        first_repeat = attributes_[i].data();
    }
    if (first_repeat == nullptr) return false;
    const auto* at = reinterpret_cast<const u8*>(first_repeat);
    Fail(at, tools::Sprintf("attribute %q appears twice", Shown(View(at, NameEnd(at)))));
    return true;
  }

  // q at the opening quote.
  const u8* AttributeValue(const u8* q) {
    const u8 quote = *q++;
    for (;;) {
      while (!kT.attr[*q]) ++q;
      const u8 c = *q;
      if (c == quote) return q + 1;
      if (c == '"' || c == '\'' || c == '\r') {
        ++q;
      } else if (c == '&') {
        if ((q = Reference(q)) == nullptr) return nullptr;
      } else if (c == '<') {
        return Fail(q, "'<' is not allowed in an attribute value");
      } else if ((q = OtherChar(q)) == nullptr) {
        return nullptr;
      }
    }
  }

  // q at "</".
  const u8* EndTag(const u8* lt) {
    const Frame& f = stack_.back();
    const u8* name = lt + 2;
    const u8* open = begin_ + f.name_offset;
    const u8* q = name + f.name_length;
    const bool same = std::size_t(end_ - name) >= f.name_length && SameBytes(name, open, f.name_length) &&
                      (*q == '>' || kT.space[*q]);
    if (!same) {
      const u8* e = NameEnd(name);
      if (e == nullptr) return Unexpected(name, "an element name");
      return Fail(
          lt, tools::Sprintf("element <%s> closed by </%s>", Shown(View(open, open + f.name_length)),
                             Shown(View(name, e))));
    }
    q = SkipSpace(q);
    if (*q != '>') return Unexpected(q, "'>' to end the end tag");
    if (f.mode == Mode::kValue) AddValue(stack_[stack_.size() - 2].mode, value_start_, lt, raw_);
    stack_.pop_back();
    return q + 1;
  }

  void AddValue(Mode list, const u8* start, const u8* end, bool raw) {
    if (list == Mode::kRow && !store_.index_rows) return;
    auto offset = static_cast<std::uint64_t>(start - begin_);
    auto length = static_cast<std::uint64_t>(end - start);
    if (raw && store_.decode_aside) {
      // Decoded now, into the store's own buffer: the document is never
      // written, and every byte of the value has arrived.
      offset = store_.decoded.size();
      length = xml::DecodeText(start, length, reinterpret_cast<u8*>(store_.decoded.Extend(length)));
      store_.decoded.Advance(length);
      if (length >= detail::kLongLength) store_.decoded_long_lengths.emplace_back(offset, length);
    } else {
      if (length >= detail::kLongLength) store_.long_lengths.emplace_back(offset, length);
      raw_values_ += raw;
    }
    const std::uint64_t ref = offset |
                              (std::min(length, detail::kLongLength) << detail::kOffsetBits) |
                              (raw ? detail::kRawFlag : 0);
    switch (list) {
      case Mode::kColumns:
        store_.columns.push_back(ref);
        break;
      case Mode::kDataTypes:
        store_.data_types.push_back(ref);
        break;
      case Mode::kFieldTypes:
        store_.field_types.push_back(ref);
        break;
      default:
        store_.fields.push_back(ref);
        break;
    }
  }

  // How far ahead the loop asks for the document's bytes: a mapped file's
  // pages are not contiguous, so the hardware's own prefetch stops at each.
  static constexpr std::size_t kPrefetchBytes = 1024;
  // How often a parse that may be stopped looks whether it is.
  static constexpr std::size_t kCancelCheckBytes = 1u << 20;
  // How often a parse that may split looks whether the download has ended.
  static constexpr std::size_t kCompletionCheckBytes = 4u << 20;

  Store& store_;
  ArrivingDocument* arriving_;
  const std::size_t window_;
  // Reach is due at this offset; never while the document is complete.
  std::size_t window_end_ = SIZE_MAX;
  // The loop calls Checkpoint at this offset.
  std::size_t next_check_ = 0;
  // A split is still to be tried with at least this many bytes left (0: not).
  std::size_t split_bytes_;
  std::unique_ptr<Tail> tail_;
  // For the second thread's parser: set when it is to stop.
  const std::atomic<bool>* cancel_ = nullptr;
  // The caller's: the parse is no longer wanted (both threads look).
  const std::stop_token stop_;
  bool stopped_ = false;
  std::vector<Frame> stack_;
  std::vector<std::string_view> attributes_;
  const u8* value_start_ = nullptr;
  std::size_t raw_values_ = 0;
};

}  // namespace

}  // namespace internal::file_xml::plugin_service
