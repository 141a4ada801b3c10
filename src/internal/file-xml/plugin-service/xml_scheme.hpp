#pragma once
// XMLScheme: a parsed source document (column names, their data and field type
// names, and the rows), held compactly: every text is a view into the document's
// own bytes, which the XMLScheme owns. Reading is thread-safe (nothing changes
// after parsing); views stay valid while the XMLScheme lives, also after it is
// moved.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/file-xml/plugin-service/page_buffer.hpp"

namespace internal::file_xml::plugin_service {

namespace detail {

// A text's place in the document buffer, in 64 bits: the byte offset in the low
// 40 bits, the length in the next 23 and a top bit that, while parsing, marks raw
// text still to be decoded and, after, a text decoded aside (see Store). Lengths of kLongLength or more are kept aside.
// FILEXML_XML_OFFSET_BITS and FILEXML_XML_LENGTH_BITS narrow the fields so that
// tests reach the long-length and size-limit paths with small documents.
#ifndef FILEXML_XML_OFFSET_BITS
#define FILEXML_XML_OFFSET_BITS 40
#endif
#ifndef FILEXML_XML_LENGTH_BITS
#define FILEXML_XML_LENGTH_BITS 23
#endif
static_assert(FILEXML_XML_OFFSET_BITS + FILEXML_XML_LENGTH_BITS <= 63, "the raw flag needs the top bit");
inline constexpr int kOffsetBits = FILEXML_XML_OFFSET_BITS;
inline constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
inline constexpr std::uint64_t kLongLength = (std::uint64_t{1} << FILEXML_XML_LENGTH_BITS) - 1;
inline constexpr std::uint64_t kRawFlag = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kMaxDocumentSize = kOffsetMask;

struct Store {
  DocumentBuffer doc;
  // Every row's values, one row after another.
  IndexArray<std::uint64_t> fields;
  // Index in fields of each row's first value.
  IndexArray<std::uint64_t> row_starts;
  IndexArray<std::uint64_t> columns;
  IndexArray<std::uint64_t> data_types;
  IndexArray<std::uint64_t> field_types;
  // (offset, length) of texts of kLongLength bytes or more, by offset.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> long_lengths;
  // Texts that needed decoding are decoded in place once the document is
  // read, or, when decode_aside is set (a document in a file mapped
  // read-only), here as they are found; a decoded text's reference then has
  // the top bit set and its offset counts in `decoded`.
  bool decode_aside = false;
  // Without, rows are checked but not indexed: there are none.
  bool index_rows = true;
  PageArray<char> decoded;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> decoded_long_lengths;

  // Once the whole document is there, a parse with at least this many bytes
  // left reads the second half of the rows on a second thread (0: never).
  std::size_t second_thread_bytes = 0;

  // Index arrays that outgrow PageBuffer::kSpillBytes move into temporary
  // files in dir.
  void SpillTo(const std::string& dir) {
    for (auto* a : {&fields, &row_starts, &columns, &data_types, &field_types}) a->SpillTo(dir);
    decoded.SpillTo(dir);
    spill_dir = dir;
  }
  // Where SpillTo sends them, if it was called.
  std::optional<std::string> spill_dir;
  // Makes the index readable (see IndexArray::Seal).
  void Seal() {
    for (auto* a : {&fields, &row_starts, &columns, &data_types, &field_types}) a->Seal();
  }
  // Forgets every value found, keeping the document.
  void ClearIndex() {
    for (auto* a : {&fields, &row_starts, &columns, &data_types, &field_types}) a->clear();
    decoded.clear();
    long_lengths.clear();
    decoded_long_lengths.clear();
  }

  std::string_view Text(std::uint64_t ref) const {
    const std::uint64_t offset = ref & kOffsetMask;
    std::uint64_t length = (ref >> kOffsetBits) & kLongLength;
    if ((ref & kRawFlag) != 0) {
      if (length == kLongLength) length = LongLength(decoded_long_lengths, offset);
      return {decoded.data() + offset, static_cast<std::size_t>(length)};
    }
    if (length == kLongLength) length = LongLength(long_lengths, offset);
    return {doc.data() + offset, static_cast<std::size_t>(length)};
  }
  static std::uint64_t LongLength(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& table,
                                  std::uint64_t offset);
};

}  // namespace detail

// A list of texts of an XMLScheme.
class StringList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return store_->Text(*ref_); }
    Iterator& operator++() {
      ++ref_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++ref_;
      return old;
    }
    bool operator==(const Iterator& o) const { return ref_ == o.ref_; }

   private:
    friend class StringList;
    Iterator(const detail::Store* store, const std::uint64_t* ref) : store_(store), ref_(ref) {}
    const detail::Store* store_ = nullptr;
    const std::uint64_t* ref_ = nullptr;
  };
  using value_type = std::string_view;
  using const_iterator = Iterator;

  StringList() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Requires i < size().
  std::string_view operator[](std::size_t i) const { return store_->Text(refs_[i]); }
  Iterator begin() const { return Iterator(store_, refs_); }
  Iterator end() const { return Iterator(store_, refs_ + size_); }
  // Copies of the texts.
  std::vector<std::string> ToVector() const;

 private:
  friend class XMLScheme;
  friend class ItemList;
  StringList(const detail::Store* store, const std::uint64_t* refs, std::size_t size)
      : store_(store), refs_(refs), size_(size) {}

  const detail::Store* store_ = nullptr;
  const std::uint64_t* refs_ = nullptr;
  std::size_t size_ = 0;
};

// One row: the texts of its "field" elements, in document order.
class XLMDataItem {
 public:
  StringList Field() const { return field_; }

 private:
  friend class ItemList;
  explicit XLMDataItem(StringList field) : field_(field) {}
  StringList field_;
};

// The rows of an XMLScheme.
class ItemList {
 public:
  ItemList() = default;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Requires i < size().
  XLMDataItem operator[](std::size_t i) const {
    const std::uint64_t first = store_->row_starts[i];
    const std::uint64_t end = i + 1 < size_ ? store_->row_starts[i + 1] : store_->fields.size();
    return XLMDataItem(StringList(store_, store_->fields.data() + first, end - first));
  }
  // A hint for a reader going through the rows in order: asks the processor
  // for the index entries of row i (i < size()). The index is a mapped file,
  // whose pages the hardware does not fetch ahead across.
  void Prefetch(std::size_t i) const { __builtin_prefetch(store_->fields.data() + store_->row_starts[i]); }

 private:
  friend class XMLScheme;
  explicit ItemList(const detail::Store* store) : store_(store), size_(store->row_starts.size()) {}
  const detail::Store* store_ = nullptr;
  std::size_t size_ = 0;
};

class XMLScheme {
 public:
  // An empty document.
  XMLScheme();
  explicit XMLScheme(std::unique_ptr<detail::Store> store);
  XMLScheme(XMLScheme&&) noexcept = default;
  XMLScheme& operator=(XMLScheme&&) noexcept = default;
  ~XMLScheme();

  // Column names, in document order.
  StringList Columns() const { return List(&detail::Store::columns); }
  // Read and kept, used by no operation.
  StringList DataTypes() const { return List(&detail::Store::data_types); }
  // The source type name of each column, in the order of Columns().
  StringList FieldTypes() const { return List(&detail::Store::field_types); }
  // The rows, in document order.
  ItemList Items() const { return store_ ? ItemList(store_.get()) : ItemList(); }

 private:
  StringList List(IndexArray<std::uint64_t> detail::Store::*member) const {
    if (!store_) return {};
    const auto& refs = store_.get()->*member;
    return StringList(store_.get(), refs.data(), refs.size());
  }

  std::unique_ptr<const detail::Store> store_;
};

}  // namespace internal::file_xml::plugin_service
