// Source document reading: parse throughput of the document reader against expat
// on the same generated document, and the reader's peak memory during a load.
//
//   xml_bench [megabytes]     (default 200)
//
// The document has 10 columns of short values (names, numbers, dates, Cyrillic
// text, some "&amp;" references and CDATA sections), once indented and once on
// one line. The reader parses from memory into an XMLScheme; expat is fed the
// same bytes in 64 KiB slices with minimal handlers that build the same lists
// (texts appended to one arena, values as offset and length). Each figure is the
// best of three runs. The memory figure is the growth of peak resident memory
// while a document is read from a stream and parsed, as a load does it.
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/file-xml/plugin-service/page_buffer.hpp"
#include "internal/file-xml/plugin-service/doc_spool.hpp"
#include "internal/file-xml/plugin-service/xml_parser.hpp"
#include "tools/io/io.hpp"

namespace {

namespace ps = internal::file_xml::plugin_service;
using Clock = std::chrono::steady_clock;

constexpr int kColumns = 10;
constexpr int kRounds = 3;

// The text depends on nothing but row and column, so the indented and one-line documents carry the
// same values. Row 3, column 6 gives 3 * 37 % 100000 + 6 = 117; row 77 gets both the reference in
// column 4 and the CDATA section in column 5.
void AppendValue(std::string& out, std::uint64_t r, int c) {
  switch (c) {
    case 0:
      out += "item-" + std::to_string(r);
      break;
    case 1:
    case 6:
      out += std::to_string(r * 37 % 100000 + c);
      break;
    case 2:
      out += "2024-05-" + std::to_string(10 + r % 20) + "T12:00:00";
      break;
    case 3:
      out += "Москва";
      break;
    case 4:
      out += r % 7 == 0 ? "a &amp; b" : "plain text";
      break;
    case 5:
      out += r % 11 == 0 ? "<![CDATA[x < y]]>" : "true";
      break;
    case 7:
      out += std::to_string(r % 1000) + "." + std::to_string(r % 100);
      break;
    case 8:
      // Column 8 is a field element without content, so both readers must also record values of
      // length zero.
      out += "";
      break;
    default:
      out += "code_" + std::to_string(r % 97);
      break;
  }
}

// Adds whole rows until the target is reached, so the result overshoots by at most part of a row
// plus the closing tags. `rows` returns the true count, against which Run checks the readers.
std::string MakeDocument(std::size_t target_bytes, bool indented, std::uint64_t& rows) {
  const char* nl = indented ? "\n" : "";
  auto pad = [&](int level) { return indented ? std::string(2 * level, ' ') : std::string(); };
  std::string doc;
  // The spare 4096 bytes leave room for that overshoot, so the text does not have to be
  // reallocated while it grows.
  doc.reserve(target_bytes + 4096);
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  doc += nl;
  doc += "<dataset>";
  doc += nl;
  const char* lists[] = {"columns", "data_types", "field_types"};
  for (const char* list : lists) {
    doc += pad(1) + "<" + list + ">" + nl;
    for (int c = 0; c < kColumns; ++c) {
      // Compares pointers, not text, which works because `list` was copied from the same array.
      // The first two lists get col0, col1 and so on; the third gets integer0, varchar1, integer2.
      doc += pad(2) + "<item>" + (list == lists[2] ? (c % 2 ? "varchar" : "integer") : "col") +
             std::to_string(c) + "</item>" + nl;
    }
    doc += pad(1) + "</" + list + ">" + nl;
  }
  doc += pad(1) + "<items>" + nl;
  const std::string row_pad = pad(2), field_pad = pad(3);
  rows = 0;
  while (doc.size() < target_bytes) {
    doc += row_pad;
    doc += "<item>";
    doc += nl;
    for (int c = 0; c < kColumns; ++c) {
      doc += field_pad;
      doc += "<field>";
      AppendValue(doc, rows, c);
      doc += "</field>";
      doc += nl;
    }
    doc += row_pad;
    doc += "</item>";
    doc += nl;
    ++rows;
  }
  doc += pad(1) + "</items>" + nl + "</dataset>" + nl;
  return doc;
}

// ---- expat with minimal handlers that build the same lists --------------------------

struct ExpatDoc {
  // Values are kept as offset and length into this text because appending may move it, which would
  // leave views dangling.
  std::string arena;
  std::vector<std::pair<std::size_t, std::size_t>> columns, data_types, field_types, fields;
  // Index in `fields` of each row's first value. A row ends where the next one starts, and the
  // last at the end of `fields`.
  std::vector<std::size_t> row_starts;
};

struct ExpatState {
  enum Mode { kRoot, kColumns, kDataTypes, kFieldTypes, kItems, kRow, kValue, kSkip };
  ExpatDoc* doc;
  // One entry per open element, the innermost last; its mode decides what a child element or text
  // means.
  std::vector<Mode> stack;
  std::size_t value_start = 0;
};

// Drops a namespace prefix: "ns:item" becomes "item", and a name without a colon is returned
// whole.
std::string_view Local(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char**) {
  auto& s = *static_cast<ExpatState*>(user);
  using M = ExpatState::Mode;
  // An element's mode follows from its parent's: "item" is a value under columns but a row under
  // items. Unknown names keep kSkip, and so does anything inside a value or a skipped element,
  // through the default case. The root is accepted under any name.
  M mode = M::kSkip;
  if (s.stack.empty()) {
    mode = M::kRoot;
  } else {
    const std::string_view local = Local(name);
    switch (s.stack.back()) {
      case M::kRoot:
        mode = local == "columns"       ? M::kColumns
               : local == "data_types"  ? M::kDataTypes
               : local == "field_types" ? M::kFieldTypes
               : local == "items"       ? M::kItems
                                        : M::kSkip;
        break;
      case M::kColumns:
      case M::kDataTypes:
      case M::kFieldTypes:
        mode = local == "item" ? M::kValue : M::kSkip;
        break;
      case M::kItems:
        mode = local == "item" ? M::kRow : M::kSkip;
        break;
      case M::kRow:
        mode = local == "field" ? M::kValue : M::kSkip;
        break;
      default:
        break;
    }
  }
  // Recorded before the row's fields arrive, so a row without fields still gets an entry, equal to
  // the start of the next row.
  if (mode == M::kRow) s.doc->row_starts.push_back(s.doc->fields.size());
  if (mode == M::kValue) s.value_start = s.doc->arena.size();
  // Skipped elements are pushed too, because OnEnd pops one entry for each end tag.
  s.stack.push_back(mode);
}

void XMLCALL OnEnd(void* user, const XML_Char*) {
  auto& s = *static_cast<ExpatState*>(user);
  using M = ExpatState::Mode;
  const M mode = s.stack.back();
  s.stack.pop_back();
  if (mode != M::kValue) return;
  // Whatever the arena gained since the start tag is the value; an empty element gives length 0.
  const std::pair<std::size_t, std::size_t> v(s.value_start, s.doc->arena.size() - s.value_start);
  // After the pop the top is the value's parent. It exists, because OnStart gives kValue only to
  // children of the three lists or of a row; the row is the default case.
  switch (s.stack.back()) {
    case M::kColumns:
      s.doc->columns.push_back(v);
      break;
    case M::kDataTypes:
      s.doc->data_types.push_back(v);
      break;
    case M::kFieldTypes:
      s.doc->field_types.push_back(v);
      break;
    default:
      s.doc->fields.push_back(v);
      break;
  }
}

// Expat may deliver one value in several calls, for example around a reference or at a slice
// boundary, so text is appended rather than assigned. It is not null-terminated, hence the
// explicit length. Whitespace between elements is dropped because no value is on top then.
void XMLCALL OnText(void* user, const XML_Char* text, int len) {
  auto& s = *static_cast<ExpatState*>(user);
  if (!s.stack.empty() && s.stack.back() == ExpatState::kValue) s.doc->arena.append(text, len);
}

bool ParseWithExpat(std::string_view xml, ExpatDoc& doc) {
  constexpr std::size_t kSlice = 64 * 1024;
  ExpatState state{&doc, {}, 0};
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &state);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  bool ok = true;
  for (std::size_t at = 0; ok && at < xml.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, xml.size() - at);
    // The last argument tells expat that the input ends here, and is true for the final slice
    // alone. 150,000 bytes go in as 65,536, 65,536 and 18,928.
    ok = XML_Parse(p, xml.data() + at, static_cast<int>(n), at + n == xml.size()) == XML_STATUS_OK;
  }
  // The error code belongs to the parser, so it must be read before the parser is freed.
  if (!ok) std::fprintf(stderr, "expat: %s\n", XML_ErrorString(XML_GetErrorCode(p)));
  XML_ParserFree(p);
  return ok;
}

// ---- Measuring ------------------------------------------------------------------------

class MemoryReader : public tools::Reader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit MemoryReader(std::string_view s) : s_(s) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Caps the read at what is left; once the text is used up this returns 0, the end of the
    // stream.
    n = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
// Decimal megabytes, matching the factor of 1000 * 1000 in main.
double MB(std::size_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the match exact for the field name. The kernel reports kB: a value of 1234
    // becomes 1,263,616 bytes. A field that is not found gives 0.
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Starts a new peak resident memory measurement (Linux 4.0 and later).
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  // Writing 5 makes the kernel set VmHWM back to the current resident size. The flush forces the
  // write out now, so that a refusal shows in the stream's state.
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Does not return, so callers go on to use a result right after checking it here.
void Fatal(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Checks that both readers built the same lists.
void Compare(const ps::XMLScheme& ours, const ExpatDoc& theirs) {
  auto text = [&](std::pair<std::size_t, std::size_t> v) {
    return std::string_view(theirs.arena).substr(v.first, v.second);
  };
  const auto items = ours.Items();
  // Equal counts are settled first, because the loops below index both sides with the same
  // numbers.
  if (items.size() != theirs.row_starts.size() || ours.Columns().size() != theirs.columns.size())
    Fatal("the readers disagree on the number of rows or columns");
  for (std::size_t i = 0; i < theirs.columns.size(); ++i)
    if (ours.Columns()[i] != text(theirs.columns[i]))
      Fatal("the readers disagree on a column name");
  // Samples rows at growing gaps: 0, 1, 2, 3, 5, 7, 10, 14, 19 and so on. The step grows with the
  // row number, so even millions of rows need few comparisons.
  for (std::size_t r = 0; r < items.size(); r += 1 + r / 3) {
    const auto row = items[r].Field();
    const std::size_t first = theirs.row_starts[r];
    const std::size_t end = r + 1 < items.size() ? theirs.row_starts[r + 1] : theirs.fields.size();
    if (row.size() != end - first) Fatal("the readers disagree on a row's length");
    for (std::size_t j = 0; j < row.size(); ++j)
      if (row[j] != text(theirs.fields[first + j])) Fatal("the readers disagree on a value");
  }
}

void Run(std::size_t target, bool indented) {
  std::uint64_t rows = 0;
  const std::string doc = MakeDocument(target, indented, rows);
  std::printf("document: %.1f MB, %d columns, %llu rows, %s\n", MB(doc.size()), kColumns,
              static_cast<unsigned long long>(rows), indented ? "indented" : "on one line");

  // Peak memory of a load first, while nothing else is held.
  {
    const bool reset = ResetPeakRss();
    // Taken after the document was built and the peak reset, so the document's own memory is in
    // the baseline and not in the growth.
    const std::size_t before = StatusBytes("VmRSS");
    const auto t0 = Clock::now();
    MemoryReader r(doc);
    auto bytes = ps::DocumentBuffer::ReadFrom(r, static_cast<std::int64_t>(doc.size()));
    if (!bytes) Fatal(bytes.error().What());
    const auto t1 = Clock::now();
    // The clock stops before the result is checked, and the buffer is moved in, so no second copy
    // of the document adds to the peak.
    auto parsed = ps::ParseXml(std::move(*bytes));
    const auto t2 = Clock::now();
    if (!parsed) Fatal(parsed.error().What());
    // VmHWM is a high-water mark, so memory that was needed and released during the read or the
    // parse still counts.
    const std::size_t growth = StatusBytes("VmHWM") - before;
    std::printf(
        "  load from a stream: read %.0f ms + parse %.0f ms, peak RSS growth %.1f MB = %.2fx the "
        "document%s\n",
        Seconds(t1 - t0) * 1e3, Seconds(t2 - t1) * 1e3, MB(growth),
        static_cast<double>(growth) / static_cast<double>(doc.size()),
        reset ? "" : " (peak not reset: figure includes earlier use)");
  }

  // The service's path: pieces of 64 KiB from the stream, spooled to a
  // temporary file and parsed while they arrive (here the stream is memory,
  // so the parse sets the pace).
  {
    // Larger than any real run, so the first round replaces it.
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
      MemoryReader r(doc);
      const auto t0 = Clock::now();
      ps::SpooledDocument got = ps::ReadAndParse(tools::Context(), r, static_cast<std::int64_t>(doc.size()), {});
      const auto t1 = Clock::now();
      // Reading and parsing report their failures separately, and both are checked before the
      // scheme is used.
      if (got.read_error) Fatal(got.read_error.What());
      if (!got.scheme) Fatal(got.scheme.error().What());
      if (got.scheme->Items().size() != rows) Fatal("the spooled reader lost rows");
      best = std::min(best, Seconds(t1 - t0));
    }
    std::printf("  spooled from a stream: %.0f MB/s\n", MB(doc.size()) / best);
  }

  double ours_best = 1e9;
  std::size_t ours_rows = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Parsing takes the buffer over, so each round needs a new copy. It is made before the clock
    // starts, which keeps the copying out of the parse time.
    auto bytes = ps::DocumentBuffer::Copy(doc);
    if (!bytes) Fatal(bytes.error().What());
    const auto t0 = Clock::now();
    auto parsed = ps::ParseXml(std::move(*bytes));
    const auto t1 = Clock::now();
    if (!parsed) Fatal(parsed.error().What());
    ours_rows = parsed->Items().size();
    ours_best = std::min(ours_best, Seconds(t1 - t0));
  }

  double expat_best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    // New for each round, so expat's figure includes growing the arena and lists from empty.
    ExpatDoc theirs;
    const auto t0 = Clock::now();
    if (!ParseWithExpat(doc, theirs)) Fatal("expat failed");
    const auto t1 = Clock::now();
    expat_best = std::min(expat_best, Seconds(t1 - t0));
    // One comparison is enough as the input does not change. It comes after the clock stopped, so
    // the extra parse does not count against expat.
    if (i == 0) {
      auto parsed = ps::ParseXml(std::string_view(doc));
      if (!parsed) Fatal(parsed.error().What());
      Compare(*parsed, theirs);
    }
  }
  if (ours_rows != rows) Fatal("the reader lost rows");

  // The shortest time gives the highest throughput; a ratio above 1 means the reader beat expat.
  const double ours = MB(doc.size()) / ours_best, expat = MB(doc.size()) / expat_best;
  std::printf("  reader: %.0f MB/s  expat: %.0f MB/s  ratio: %.2fx\n", ours, expat, ours / expat);
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull returns 0 for text that is not a number, so "abc" ends in the usage message just as
  // "0" does.
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  if (megabytes == 0) Fatal("usage: xml_bench [megabytes]");
  Run(megabytes * 1000 * 1000, true);
  Run(megabytes * 1000 * 1000, false);
  return 0;
}
