// The stream decoder of the export body (a column list, then one JSON value per
// row): the body is handed over in chunks split at random points, and the
// values or rows (and where an error stops them) must equal those decoded from
// the whole body in one read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/export-tools/row_decoder.hpp"

namespace {

using internal::export_tools::RowDecoder;
using internal::plugin_use_case::RowBatch;
using internal::plugin_use_case::ValueKind;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the body in the given chunk sizes (then the rest at once).
class ChunkBody final : public tools::Reader {
 public:
  ChunkBody(std::string data, std::vector<std::size_t> chunks) : data_(std::move(data)), chunks_(std::move(chunks)) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t want = next_ < chunks_.size() ? chunks_[next_++] : n;
    const std::size_t k = std::min({want, n, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::vector<std::size_t> chunks_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

struct Outcome {
  std::vector<boost::json::value> values;
  std::vector<std::string> rows;  // each row in a plain rendering
  bool clean_end = false;
};

// The values one by one, as the column list is read.
Outcome DecodeValues(tools::Reader& body) {
  RowDecoder decoder(body);
  Outcome out;
  for (;;) {
    auto v = decoder.NextValue();
    if (!v) {
      out.clean_end = tools::Is(v.error(), internal::export_tools::ErrEndOfStream);
      return out;
    }
    out.values.push_back(std::move(*v));
  }
}

std::string Render(const RowBatch& batch, std::size_t i) {
  std::string out;
  for (const auto& v : batch.Row(i)) {
    out += static_cast<char>('0' + static_cast<int>(v.kind()));
    if (v.kind() == ValueKind::kNumber) out += std::to_string(v.number);
    if (v.kind() == ValueKind::kString || v.kind() == ValueKind::kComposite) out += batch.Text(v);
    out += '\0';
  }
  return out;
}

// The rows in batches, as the row reader does.
Outcome DecodeRows(tools::Reader& body) {
  RowDecoder decoder(body);
  Outcome out;
  RowBatch batch;
  for (;;) {
    batch.Clear();
    auto n = decoder.NextRows(batch);
    for (std::size_t i = 0; i < batch.Rows(); ++i) out.rows.push_back(Render(batch, i));
    if (!n) return out;
    if (*n == 0) {
      out.clean_end = true;
      return out;
    }
  }
}

Outcome Decode(tools::Reader& body, bool rows) { return rows ? DecodeRows(body) : DecodeValues(body); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte gives the mode (its high bit: rows, else values) and the
  // number of chunk sizes that follow (one byte each), then the body. A size of 0 is what a reader returns only at the
  // end, so the smallest split is 1.
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] % 33, size - 1);
  std::vector<std::size_t> chunks;
  for (std::size_t i = 0; i < n; ++i) chunks.push_back(data[1 + i] % 16 + 1);
  const std::string body(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

  ChunkBody whole_body(body, {});
  ChunkBody split_body(body, chunks);
  const bool rows = (data[0] & 0x80) != 0;
  const Outcome whole = Decode(whole_body, rows);
  const Outcome split = Decode(split_body, rows);
  Check(whole.rows == split.rows);
  Check(whole.clean_end == split.clean_end);
  Check(whole.values.size() == split.values.size());
  for (std::size_t i = 0; i < whole.values.size(); ++i) {
    Check(whole.values[i] == split.values[i]);
    // Every number comes out as a double.
    Check(!whole.values[i].is_int64() && !whole.values[i].is_uint64());
  }
  return 0;
}
