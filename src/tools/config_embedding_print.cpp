// The printers of ConfigEmbedding::Marshal: the record as a tree of its key
// paths, printed as JSON, YAML or environment assignments.
#include "tools/config_embedding.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <utility>

#include "tools/config_embedding_internal.hpp"
#include "tools/text/format.hpp"

namespace tools {

namespace json = boost::json;
using config_embedding_detail::SplitPath;
using config_embedding_detail::Upper;

// The record as nested maps: a leaf per field, a map per group.
struct ConfigTree {
  struct Entry;
  std::vector<Entry> entries;  // sorted by key (byte order) once built

  ConfigTree& Child(const std::string& key);
  void Sort();
};

struct ConfigTree::Entry {
  std::string key;
  std::optional<ConfigScalar> leaf;  // empty for a map
  ConfigTree map;
};

// Finds the map named `key` on this level or appends an empty one. A leaf with the same key is
// passed over, so the caller gets a map to descend into. The reference points into `entries`:
// another push_back on this level, or Sort, invalidates it.
ConfigTree& ConfigTree::Child(const std::string& key) {
  for (auto& e : entries)
    if (e.key == key && !e.leaf) return e.map;
  entries.push_back(Entry{key, std::nullopt, {}});
  return entries.back().map;
}

// Orders this level, then the maps below it. Upper-case ASCII letters have smaller byte values, so
// "DiscoveryID" comes before "database".
void ConfigTree::Sort() {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (auto& e : entries) e.map.Sort();
}

namespace {

void AppendJsonScalar(std::string& out, const ConfigScalar& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bool needs its own branch: std::to_string would print it as 1 or 0.
        if constexpr (std::is_same_v<T, bool>)
          out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          out += json::serialize(json::string_view(x));
        else
          out += std::to_string(x);
      },
      v);
}

// Text goes out raw, without the quotes and escapes AppendJsonScalar adds. Booleans become words
// that Init accepts back.
std::string EnvText(const ConfigScalar& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else
          return std::to_string(x);
      },
      v);
}

// Text that a YAML reader would take for something else (a boolean, number or
// null, in either YAML version), so it has to be quoted.
bool YamlNeedsQuotes(const std::string& s) {
  static constexpr std::string_view kWords[] = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",     "N",     "no",   "No",
      "NO",   "true", "True",  "TRUE",  "false", "False", "FALSE", "on",   "On",
      "ON",   "off",  "Off",   "OFF",   "~",     "null",  "Null",  "NULL", ".inf",
      ".Inf", ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", ".nan",  ".NaN", ".NAN"};
  if (s.empty()) return true;
  if (std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords)) return true;
  std::string_view body = s;
  // from_chars rejects a leading '+', so the sign is cut first: "-1" and "+1" are both judged by
  // "1". A lone sign is no number.
  if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return false;
  if (body.size() > 2 && body[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so "0X1F" and "0x1F" take the same path.
    const char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      const int base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      std::uint64_t ignored = 0;
      auto [end, ec] = std::from_chars(body.data() + 2, body.data() + body.size(), ignored, base);
      // An overflowing number still has its digits consumed and reports result_out_of_range, so it
      // counts as a number. "0xyz" has no valid digit and falls through to the decimal test, which
      // stops at the 'x'.
      if (end == body.data() + body.size() && ec != std::errc::invalid_argument) return true;
    }
  }
  std::string digits(body);
  std::erase(digits, '_');  // YAML 1.1 allows digit separators
  if (digits.empty()) return false;
  double ignored = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ignored,
                                   std::chars_format::general);
  // from_chars also accepts "inf", "nan" and a second minus sign, as in "--1"; requiring a digit
  // or a dot in front rules these out.
  const bool numeric_start =
      std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.';
  return numeric_start && end == digits.data() + digits.size() && ec != std::errc::invalid_argument;
}

// The caller has already written the indentation and key, so output starts at the brace. At depth
// 1 the entries get 8 spaces and the closing brace 4.
void WriteJson(std::string& out, const ConfigTree& tree, int depth) {
  if (tree.entries.empty()) {
    out += "{}";
    return;
  }
  const std::string inner(static_cast<size_t>(depth + 1) * 4, ' ');
  out += "{\n";
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const auto& e = tree.entries[i];
    out += inner;
    out += json::serialize(json::string_view(e.key));
    out += ": ";
    if (e.leaf)
      AppendJsonScalar(out, *e.leaf);
    else
      WriteJson(out, e.map, depth + 1);
    if (i + 1 < tree.entries.size()) out += ',';
    out += '\n';
  }
  out += std::string(static_cast<size_t>(depth) * 4, ' ');
  out += '}';
}

void EmitYaml(YAML::Emitter& emitter, const ConfigTree& tree) {
  // Flow style prints the empty map as {} on its key's line; it applies to this one map, and later
  // maps stay in block style.
  if (tree.entries.empty()) {
    emitter << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  emitter << YAML::BeginMap;
  for (const auto& e : tree.entries) {
    emitter << YAML::Key << e.key << YAML::Value;
    if (!e.leaf) {
      EmitYaml(emitter, e.map);
      continue;
    }
    std::visit(
        [&emitter](const auto& x) {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
            // DoubleQuoted affects just the next scalar. Text that is special for its characters,
            // such as "a: b", is left for the emitter to quote.
            if (YamlNeedsQuotes(x)) emitter << YAML::DoubleQuoted;
          }
          emitter << x;
        },
        *e.leaf);
  }
  emitter << YAML::EndMap;
}

}  // namespace

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  if (!value_) return "error while decode config struct";
  ConfigTree tree;
  // The loader has no entry in the field table, so its empty map is added by hand. It yields no
  // line in the env format.
  tree.Child("ConfigEmbedding");
  for (const ConfigField& field : value_->ConfigFields()) {
    const auto parts = SplitPath(field.Path());
    ConfigTree* level = &tree;
    // Walks down the groups, creating those not there yet; the last part is the leaf's key.
    // "http.port" goes through "http", while "DiscoveryID" skips the loop and lands in the root.
    for (size_t i = 0; i + 1 < parts.size(); ++i) level = &level->Child(parts[i]);
    // A secret's value is not read at all. Its mask is text whatever the field's kind, so a secret
    // number would print as a quoted string.
    ConfigScalar v = field.IsSecret() ? ConfigScalar(std::string(kSecretMask)) : field.Get();
    level->entries.push_back(ConfigTree::Entry{parts.back(), std::move(v), {}});
  }
  tree.Sort();

  if (format == "env") return marshalEnv(tree);
  if (format == "yaml") {
    YAML::Emitter emitter;
    EmitYaml(emitter, tree);
    return std::string(emitter.c_str()) + "\n";
  }
  std::string out;
  WriteJson(out, tree, 0);
  return out;
}

// Walks the tree breadth first: a leaf is printed when taken from the queue, while a map's
// children go to the back, so shallower fields come first. The queue holds pointers into `tree`,
// which must stay unchanged meanwhile.
std::string ConfigEmbedding::marshalEnv(const ConfigTree& tree) const {
  struct keyValue {
    std::string key;
    const ConfigTree::Entry* value;
  };
  const std::string prefix = Upper(envPrefix_);
  std::deque<keyValue> queue;
  for (const auto& e : tree.entries) queue.push_back({e.key, &e});
  std::string out;
  while (!queue.empty()) {
    keyValue item = std::move(queue.front());
    queue.pop_front();
    if (!item.value->leaf) {
      for (const auto& child : item.value->map.entries)
        queue.push_back({Sprintf("%s_%s", item.key, child.key), &child});
      continue;
    }
    out += Sprintf("%s_%s=%v\n", prefix, Upper(item.key), EnvText(*item.value->leaf));
  }
  return out;
}

}  // namespace tools
