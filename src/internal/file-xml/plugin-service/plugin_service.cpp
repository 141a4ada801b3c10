/*
 * Fetches an XML document from storage, has it spooled and parsed, and turns each kind of failure
 * into its own error; it also classifies source type names by keyword. Both fetching methods go
 * through one Get, differing only in whether rows are indexed. Get picks the file name, opens the
 * stream, hands it to ReadAndParse, then updates the shared counters and checks the outcome in a
 * fixed order. The service's members are not changed after construction; what varies per call
 * lives in locals.
 */
#include "internal/file-xml/plugin-service/plugin_service.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/file-xml/plugin-service/doc_spool.hpp"
#include "tools/server-errors/service_error.hpp"

namespace internal::file_xml::plugin_service {

namespace {

namespace storage = tools::remote::storage_client;

// Closes the stream when the operation ends, however it ends.
class CloseOnExit {
 public:
  // Borrows the stream, which must outlive this object; null is accepted and makes the destructor
  // do nothing.
  explicit CloseOnExit(tools::ReadCloser* stream) : stream_(stream) {}
  // A copy would close the same stream a second time.
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() {
    // A close failure after the bytes were read changes nothing for the caller.
    if (stream_ != nullptr) (void)stream_->Close();
  }

 private:
  tools::ReadCloser* stream_;
};

class pluginService final : public Service {
 public:
  pluginService(std::shared_ptr<storage::Interface> storage, std::shared_ptr<DocumentStats> stats, SpoolOptions spool)
      : storage_(std::move(storage)), stats_(std::move(stats)), spool_(std::move(spool)) {}

  tools::Result<XMLScheme> GetXml(const tools::Context& ctx,
                                  const std::vector<tools::types::FieldValue>& fields) override {
    return Get(ctx, fields, true);
  }

  tools::Result<XMLScheme> GetXmlLayout(const tools::Context& ctx,
                                        const std::vector<tools::types::FieldValue>& fields) override {
    return Get(ctx, fields, false);
  }

  tools::types::ColumnType DetectBaseType(std::string_view type_name) const override {
    // The namespace qualifier is needed: an unqualified call would find this member first and
    // recurse without end.
    return plugin_service::DetectBaseType(type_name);
  }

 private:
  tools::Result<XMLScheme> Get(const tools::Context& ctx, const std::vector<tools::types::FieldValue>& fields,
                               bool rows) {
    std::string name;
    for (const auto& field : fields) {
      if (field.Name == "file") {
        name = field.Value;
        // The first match wins, so later fields with the same name are ignored.
        break;
      }
    }
    auto file = storage_->GetFromStorage(ctx, name, false);
    if (!file)
      return tools::Fail(
          tools::Wrap(file.error(), "plugin_service pluginService GetXml Get failed"));
    const std::unique_ptr<tools::ReadCloser> body = std::move(file->body);
    // Declared after body, so it is destroyed first: the stream is closed while it still exists,
    // and only then deleted. It also stands before the null check, which its destructor allows
    // for.
    CloseOnExit close(body.get());
    if (body == nullptr) {
      return tools::Fail(tools::Wrap(tools::Error::New("no stream"),
                                     "plugin_service pluginService GetXml ReadAll failed"));
    }
    // Works on a copy because spool_ is shared by all calls, and each call sets index_rows for
    // itself.
    SpoolOptions options = spool_;
    options.index_rows = rows;
    SpooledDocument doc = ReadAndParse(ctx, *body, file->length, options);
    // Counted before any outcome is checked, so the bytes of failed reads and malformed documents
    // are included. Relaxed order is enough for a total that guards no other data.
    stats_->bytes.fetch_add(doc.bytes, std::memory_order_relaxed);
    // Comes before the length check: a read that fails at the first byte also has zero bytes and
    // would otherwise be reported as an empty file.
    if (doc.read_error) {
      return tools::Fail(
          tools::Wrap(doc.read_error, "plugin_service pluginService GetXml ReadAll failed"));
    }
    if (doc.bytes == 0) {
      return tools::Fail(tools::server_errors::BadRequest("byteValue len is 0",
                                                          tools::Error::New("file is empty")));
    }
    // Reached only when the read succeeded and gave at least one byte, so parse_failures counts
    // neither broken streams nor empty files.
    if (!doc.scheme) {
      stats_->parse_failures.fetch_add(1, std::memory_order_relaxed);
      return tools::Fail(
          tools::Wrap(doc.scheme.error(), "plugin_service pluginService GetXml Unmarshal failed"));
    }
    // A member of a local is not moved implicitly on return, so without std::move the result would
    // be copied, if it can be at all.
    return std::move(doc.scheme);
  }

  std::shared_ptr<storage::Interface> storage_;
  const std::shared_ptr<DocumentStats> stats_;
  const SpoolOptions spool_;
};

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<storage::Interface> storage, std::shared_ptr<DocumentStats> stats,
                                    SpoolOptions spool) {
  // Both pointers are checked here because Get dereferences them without a test.
  if (storage == nullptr)
    throw std::invalid_argument("plugin_service NewService: storage client is nil!");
  if (stats == nullptr) throw std::invalid_argument("plugin_service NewService: document stats are nil!");
  return std::make_shared<pluginService>(std::move(storage), std::move(stats), std::move(spool));
}

tools::types::ColumnType DetectBaseType(std::string_view type_name) {
  // Every keyword is ASCII without a "k", so besides ASCII letters only U+0130
  // (capital I with dot above, lower case "i") can turn into a matching letter;
  // other bytes are kept and never match.
  std::string lower;
  // The output is never longer than the input, so this one allocation is enough.
  lower.reserve(type_name.size());
  for (std::size_t i = 0; i < type_name.size(); ++i) {
    const char c = type_name[i];
    if (c >= 'A' && c <= 'Z') {
      // Lowers ASCII by arithmetic, so the result does not depend on the process locale.
      lower += static_cast<char>(c - 'A' + 'a');
    } else if (type_name.substr(i, 2) == "\xC4\xB0") {
      // Two input bytes become one letter, and the extra step skips the second. For example, B,
      // C4, B0, T gives "bit". At the last byte substr yields a single byte, which cannot match.
      lower += 'i';
      ++i;
    } else {
      lower += c;
    }
  }
  // Keywords match anywhere in the name and the lists are tried in order, so a name with words
  // from two lists takes the earlier one: "date_int" is a number, not a date.
  if (ContainsAny(lower, {"number", "int", "serial", "double", "float", "decimal", "numeric",
                          "money", "real"}))
    return tools::types::ColumnTypeNumber;
  if (ContainsAny(lower, {"date", "timestamp"})) return tools::types::ColumnTypeDate;
  if (ContainsAny(lower, {"boolean", "bool", "bit"})) return tools::types::ColumnTypeBoolean;
  return tools::types::ColumnTypeString;
}

}  // namespace internal::file_xml::plugin_service
