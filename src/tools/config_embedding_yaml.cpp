// Reading a YAML configuration file into the JSON tree the loader walks.
#include "tools/config_embedding_internal.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "tools/text/format.hpp"

namespace tools::config_embedding_detail {

namespace json = boost::json;

namespace {

// A plain (untagged, unquoted) YAML scalar read as YAML reads it: booleans and
// finite numbers become such; everything else stays text.
json::value ResolvePlainScalar(const std::string& s) {
  // Only these exact spellings count, so yes, on or tRUE stay text.
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;

  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view number = s;
  // from_chars does not accept a leading plus, so it is dropped here and +5 is read as 5.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::string_view body = number;
  const bool negative = !body.empty() && body.front() == '-';
  if (negative) body.remove_prefix(1);
  // Keeps words such as inf and nan from the floating-point from_chars below, which would accept
  // them.
  if (body.empty() || !(is_digit(body.front()) || body.front() == '.')) return s.c_str();

  // Whole numbers are tried as integers first because a double would round 9007199254740993 to
  // 9007199254740992. One too big for 64 bits, such as 18446744073709551616, falls through and
  // becomes a double.
  if (std::all_of(body.begin(), body.end(), is_digit)) {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec == std::errc() && !negative) return magnitude;
    // Negating the unsigned magnitude avoids signed overflow at the lowest value:
    // 9223372036854775808 becomes -9223372036854775808.
    if (ec == std::errc() && magnitude <= std::uint64_t{1} << 63)
      return static_cast<std::int64_t>(~magnitude + 1);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  // The number must use up the whole text: 1.2.3 and 0x1F stop early and stay text, as does 1e999,
  // which is out of range.
  if (ec == std::errc() && end == number.data() + number.size() && std::isfinite(d)) return d;
  return s.c_str();
}

Result<json::value> NodeToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::value(nullptr);
    case YAML::NodeType::Scalar:
      // yaml-cpp gives the tag "?" to a plain scalar without a tag, so a bare 8080 becomes a
      // number while a quoted "8080" stays text.
      if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
      return json::value(node.Scalar().c_str());
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& item : node) {
        auto v = NodeToJson(item);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return json::value(std::move(a));
    }
    case YAML::NodeType::Map: {
      json::object o;
      for (const auto& item : node) {
        // A list, map or null used as a key fails the whole document, since JSON object keys are
        // text.
        if (!item.first.IsScalar()) return Fail(Error::New("mapping keys must be scalars"));
        auto v = NodeToJson(item.second);
        if (!v) return v;
        // A key keeps its source text, so 1 becomes "1". If a key comes up twice, the later value
        // replaces the earlier one.
        o[item.first.Scalar()] = std::move(*v);
      }
      return json::value(std::move(o));
    }
  }
  return json::value(nullptr);
}

}  // namespace

Result<json::value> YamlToJson(const std::string& text) {
  json::value parsed;
  try {
    auto converted = NodeToJson(YAML::Load(text));
    if (!converted) return Fail(Wrap(converted.error(), "While parsing config"));
    parsed = std::move(*converted);
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports syntax errors only by throwing.
    return Fail(Error::New(Sprintf("While parsing config: %s", e.what())));
  }
  if (parsed.is_null()) parsed = json::object();  // an empty YAML document
  return parsed;
}

}  // namespace tools::config_embedding_detail
