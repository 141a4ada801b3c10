// The XML reader on raw bytes. Beyond not crashing: every text of a document
// that parses is well-formed UTF-8 without NUL (a CR only comes from a
// character reference, so it may be there), and a second parse of the same
// bytes gives the same lists.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/file-xml/plugin-service/xml_parser.hpp"

namespace {

using internal::file_xml::plugin_service::ParseXml;
using internal::file_xml::plugin_service::StringList;
using internal::file_xml::plugin_service::XMLScheme;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool ValidText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c == 0) return false;
    int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || end - p < n) return false;
    for (int i = 1; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

void CheckList(StringList a, StringList b) {
  Check(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    Check(ValidText(a[i]));
    Check(a[i] == b[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto first = ParseXml(doc);
  auto second = ParseXml(doc);
  Check(first.has_value() == second.has_value());
  if (!first) {
    Check(!first.error().What().empty());
    return 0;
  }
  const XMLScheme& a = *first;
  const XMLScheme& b = *second;
  CheckList(a.Columns(), b.Columns());
  CheckList(a.DataTypes(), b.DataTypes());
  CheckList(a.FieldTypes(), b.FieldTypes());
  Check(a.Items().size() == b.Items().size());
  for (std::size_t i = 0; i < a.Items().size(); ++i) CheckList(a.Items()[i].Field(), b.Items()[i].Field());
  return 0;
}
