/*
 * Looks up lengths too big for a packed reference, copies text views into owned strings, and sets
 * up the store behind a document.
 */
#include "internal/file-xml/plugin-service/xml_scheme.hpp"

#include <algorithm>

namespace internal::file_xml::plugin_service {

namespace detail {

std::uint64_t Store::LongLength(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& table,
                                std::uint64_t offset) {
  // Needs a table sorted by offset with an entry for this one. Length 0 sorts before any real
  // length, so (2000, 0) lands on (2000, 950).
  auto it = std::lower_bound(table.begin(), table.end(), std::pair<std::uint64_t, std::uint64_t>(offset, 0));
  return it->second;
}

}  // namespace detail

std::vector<std::string> StringList::ToVector() const {
  std::vector<std::string> out;
  out.reserve(size_);
  // Each view is copied, so the strings outlive the XMLScheme.
  for (std::string_view s : *this) out.emplace_back(s);
  return out;
}

XMLScheme::XMLScheme() : store_(std::make_unique<detail::Store>()) {}
XMLScheme::XMLScheme(std::unique_ptr<detail::Store> store) : store_(std::move(store)) {}
XMLScheme::~XMLScheme() = default;

}  // namespace internal::file_xml::plugin_service
