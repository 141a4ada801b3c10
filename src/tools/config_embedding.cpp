// Loading: the environment and file layers read, merged over the record's own
// values and converted to each field's type. The YAML reader is in
// config_embedding_yaml.cpp, the printers of Marshal in config_embedding_print.cpp.
#include "tools/config_embedding.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "tools/config_embedding_internal.hpp"
#include "tools/text/format.hpp"
#include "tools/text/numfmt.hpp"

namespace tools {

namespace json = boost::json;

namespace config_embedding_detail {

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass through untouched.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Keeps empty parts: "a.b" gives "a" and "b", "a." gives "a" and "", and an empty path gives one
// empty part. The result therefore has at least one element, which Lookup relies on.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // For the last part dot is npos, and the huge count that results is cut by substr to the end
    // of the path.
    parts.emplace_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace config_embedding_detail

using config_embedding_detail::SplitPath;
using config_embedding_detail::Upper;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Prefix "app" and path "db.maxConns" give APP_DB_MAXCONNS: dots become underscores, but no
// underscore is put between the words of a mixed-case name.
std::string EnvName(std::string_view prefix, std::string_view path) {
  std::string name = Upper(prefix) + "_" + Upper(path);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// ---- conversion -------------------------------------------------------------

std::string TypeName(const ConfigField& f) {
  switch (f.FieldKind()) {
    case ConfigField::Kind::kSigned:
      return "int" + std::to_string(f.Bits());
    case ConfigField::Kind::kUnsigned:
      return "uint" + std::to_string(f.Bits());
    case ConfigField::Kind::kBool:
      return "bool";
    case ConfigField::Kind::kText:
      return "string";
  }
  return "?";
}

// Names the kinds as error messages show them: the three number kinds share one name, and an
// object is called a map.
std::string_view JsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "map";
  }
  return "?";
}

Error ParseFailure(const ConfigField& f, std::string_view text, std::string_view why) {
  return Error::New(Sprintf("cannot parse '%s' as %s: %s in %q", f.Path(), TypeName(f), why, text));
}

// The value is printed as it comes, so callers quote text themselves and pass numbers bare; the
// message then shows whether the setting was a string or a number.
Error RangeFailure(const ConfigField& f, std::string_view value) {
  return Error::New(
      Sprintf("cannot convert '%s' to %s: %s is out of range", f.Path(), TypeName(f), value));
}

Error TypeFailure(const ConfigField& f, std::string_view got) {
  return Error::New(Sprintf("'%s' expected type '%s', got '%s'", f.Path(), TypeName(f), got));
}

// An integer as sign and magnitude, checked against the field's width.
Result<ConfigScalar> FitInteger(const ConfigField& f, bool negative, std::uint64_t magnitude,
                                std::string_view shown) {
  const int bits = f.Bits();
  if (f.FieldKind() == ConfigField::Kind::kSigned) {
    // With 8 bits max_pos is 127. A negative value may have a magnitude one larger, so -128 fits
    // while 128 does not.
    const std::uint64_t max_pos = (std::uint64_t{1} << (bits - 1)) - 1;
    if (negative ? magnitude > max_pos + 1 : magnitude > max_pos)
      return Fail(RangeFailure(f, shown));
    // Two's complement negation of the magnitude; exact for the most negative value too.
    return ConfigScalar(negative ? static_cast<std::int64_t>(~magnitude + 1)
                                 : static_cast<std::int64_t>(magnitude));
  }
  // Shifting a 64-bit one by 64 is undefined, so the full width has a case of its own; 8 bits give
  // 255.
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // A minus sign alone is no reason to refuse: "-0" is accepted for an unsigned field, "-1" is
  // not.
  if ((negative && magnitude != 0) || magnitude > max) return Fail(RangeFailure(f, shown));
  return ConfigScalar(magnitude);
}

Result<ConfigScalar> IntegerFromText(const ConfigField& f, std::string_view text) {
  // Empty text counts as zero, so an environment variable that is set but empty overrides the file
  // with 0.
  if (text.empty()) return FitInteger(f, false, 0, text);
  std::string_view s = text;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix picks the base: "0x1F" is 31, "0o17" and "017" are both 15, "0b101" is 5. The
  // length test keeps a lone "0" decimal.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit folds an upper-case prefix letter to lower case and leaves digits as they
    // are.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // Only the zero is dropped, so "010" reads as 8 and "09" is a syntax error, 9 being no octal
      // digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Overflow passes this test because from_chars still moves end past all the digits. Twenty nines
  // followed by "x" are thus a syntax error, and twenty nines alone a range error.
  if (s.empty() || end != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Fail(ParseFailure(f, text, "invalid syntax"));
  if (ec == std::errc::result_out_of_range) return Fail(RangeFailure(f, Quote(text)));
  return FitInteger(f, negative, magnitude, Quote(text));
}

// Matches whole spellings only, so "yes", "on" or "tRUE" is an error, while empty text is false.
Result<ConfigScalar> BoolFromText(const ConfigField& f, std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (text.empty()) return ConfigScalar(false);
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue))
    return ConfigScalar(true);
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse))
    return ConfigScalar(false);
  return Fail(ParseFailure(f, text, "invalid syntax"));
}

Result<ConfigScalar> FromText(const ConfigField& f, std::string_view text) {
  switch (f.FieldKind()) {
    case ConfigField::Kind::kSigned:
    case ConfigField::Kind::kUnsigned:
      return IntegerFromText(f, text);
    case ConfigField::Kind::kBool:
      return BoolFromText(f, text);
    case ConfigField::Kind::kText:
      // Text is taken unchanged, with no trimming; an empty string is a value like any other.
      return ConfigScalar(std::string(text));
  }
  return Fail(TypeFailure(f, "string"));
}

Result<ConfigScalar> FromJson(const ConfigField& f, const json::value& v) {
  // A string in the file follows the same rules as an environment variable, so "0x10" in quotes
  // gives 16 for an integer field.
  if (v.is_string()) return FromText(f, v.get_string());
  switch (f.FieldKind()) {
    case ConfigField::Kind::kSigned:
    case ConfigField::Kind::kUnsigned:
      if (v.is_bool()) return FitInteger(f, false, v.get_bool() ? 1 : 0, "");
      if (v.is_int64()) {
        const std::int64_t i = v.get_int64();
        // Negated as unsigned, because the most negative int64 has no positive counterpart; it
        // gives 2^63 here, and -5 gives 5.
        const std::uint64_t magnitude =
            i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
        return FitInteger(f, i < 0, magnitude, std::to_string(i));
      }
      if (v.is_uint64())
        return FitInteger(f, false, v.get_uint64(), std::to_string(v.get_uint64()));
      if (v.is_double()) {
        // The fraction is dropped towards zero: 3.9 becomes 3 and -3.9 becomes -3. -0.5 becomes a
        // zero that does not count as negative, so it fits an unsigned field too. The comparison
        // below is negated so that NaN also fails it, before a cast that would be undefined.
        const double t = std::trunc(v.get_double());
        std::string shown;
        AppendGeneral(shown, v.get_double());
        // 2^64 is the first magnitude that does not fit; every double below it converts exactly.
        if (!(std::fabs(t) < 18446744073709551616.0)) return Fail(RangeFailure(f, shown));
        return FitInteger(f, t < 0, static_cast<std::uint64_t>(std::fabs(t)), shown);
      }
      break;
    case ConfigField::Kind::kBool:
      if (v.is_bool()) return ConfigScalar(v.get_bool());
      if (v.is_int64()) return ConfigScalar(v.get_int64() != 0);
      if (v.is_uint64()) return ConfigScalar(v.get_uint64() != 0);
      if (v.is_double()) return ConfigScalar(v.get_double() != 0);
      break;
    case ConfigField::Kind::kText:
      // A bool becomes "1" or "0" in a text field, not "true" or "false".
      if (v.is_bool()) return ConfigScalar(std::string(v.get_bool() ? "1" : "0"));
      if (v.is_int64()) return ConfigScalar(std::to_string(v.get_int64()));
      if (v.is_uint64()) return ConfigScalar(std::to_string(v.get_uint64()));
      if (v.is_double()) {
        std::string s;
        AppendPlainDecimal(s, v.get_double());
        return ConfigScalar(std::move(s));
      }
      break;
  }
  // Arrays and maps end up here for every field kind, since no case above accepts them.
  return Fail(TypeFailure(f, JsonKindName(v)));
}

// ---- the file layer -----------------------------------------------------------

// Keys lower-cased at every level; keys that differ only in case are merged,
// the later one winning.
void MergeLowered(json::object& into, const json::object& from) {
  // Entries are merged in file order: {"DB": {"Host": "a"}, "db": {"Port": 1}} becomes one "db"
  // with "host" and "port". Where a map and a plain value meet, the later one replaces the earlier
  // one whole. Maps inside arrays are copied with their keys as written.
  for (const auto& [key, value] : from) {
    const std::string lk = Lower(key);
    json::value* existing = into.if_contains(lk);
    if (value.is_object()) {
      if (!existing || !existing->is_object()) {
        into[lk] = json::object();
        // Looked up again because the old pointer is null or may have been invalidated by the
        // assignment.
        existing = into.if_contains(lk);
      }
      MergeLowered(existing->as_object(), value.as_object());
    } else {
      into[lk] = value;
    }
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(Error::New(Sprintf("open %s: %s", path, std::strerror(errno))));
  std::string data;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  const bool failed = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return Fail(Error::New(Sprintf("read %s: %s", path, std::strerror(err))));
  return data;
}

// The file's tree with keys lower-cased.
Result<json::object> ReadConfigFile(const std::string& path) {
  // The extension alone picks the parser, and its case matters: "app.JSON" is refused before the
  // file is opened.
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  const bool is_json = ext == "json";
  const bool is_yaml = ext == "yaml" || ext == "yml";
  if (!is_json && !is_yaml) return Fail(Error::New(Sprintf("Unsupported Config Type %q", ext)));

  auto data = ReadWholeFile(path);
  if (!data) return Fail(data.error());

  json::value parsed;
  if (is_json) {
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON as a value instead of throwing.
    parsed = json::parse(*data, ec);
    if (ec) return Fail(Error::New("While parsing config: " + ec.message()));
  } else {
    auto converted = config_embedding_detail::YamlToJson(*data);
    if (!converted) return Fail(converted.error());
    parsed = std::move(*converted);
  }
  if (!parsed.is_object())
    return Fail(Error::New(Sprintf(
        "While parsing config: expected a map at the top level, got '%s'", JsonKindName(parsed))));
  // Lookup lower-cases its path as well, so keys match whatever their case on either side.
  json::object lowered;
  MergeLowered(lowered, parsed.as_object());
  return lowered;
}

// The file's value for a key path: null when absent (or null), an error when a
// group along the path holds something other than a map.
Result<const json::value*> Lookup(const json::object& file, const std::string& path) {
  // Walks down one map per path part. The pointer returned points into file, so it is valid only
  // while file lives unchanged.
  const json::object* level = &file;
  const auto parts = SplitPath(Lower(path));
  std::string walked;
  for (size_t i = 0; i < parts.size(); ++i) {
    const json::value* v = level->if_contains(parts[i]);
    // A null at any level counts as absent, so a group set to null leaves the record's values
    // below it alone.
    if (!v || v->is_null()) return nullptr;
    if (i + 1 == parts.size()) return v;
    // Collects the path so far for the message: if "a.b.c" is wanted and "a.b" holds a number, the
    // error names 'a.b'.
    walked += (i ? "." : "") + parts[i];
    if (!v->is_object())
      return Fail(Error::New(Sprintf("'%s' expected a map, got '%s'", walked, JsonKindName(*v))));
    level = &v->as_object();
  }
  // Not reached in practice: SplitPath gives at least one part, and the loop returns at the last
  // one.
  return nullptr;
}

}  // namespace

// ---- ConfigEmbedding ----------------------------------------------------------

Error ConfigEmbedding::Init(std::string path, ConfigRecord& record, std::string envPrefix,
                             ContextLogger& logger) {
  // Only the address is kept, so the record must outlive any later use through value_.
  value_ = &record;
  envPrefix_ = std::move(envPrefix);
  const Context ctx = Context::Background();

  json::object file;
  // A file that cannot be read or parsed is logged but does not end Init: file stays empty, and
  // the environment and the record's own values still apply.
  if (auto read = ReadConfigFile(path); read)
    file = std::move(*read);
  else
    logger.ErrorfWithCtx(ctx, "tools ConfigEmbedding Init MergeInConfig failed: %v", read.error());

  Error failures;
  for (const ConfigField& field : record.ConfigFields()) {
    Result<ConfigScalar> converted;
    // Tests whether the variable exists, not what it holds; once it exists the file is not
    // consulted for this field, even if the text fails to convert.
    if (const char* env = std::getenv(EnvName(envPrefix_, field.Path()).c_str())) {
      converted = FromText(field, env);
    } else {
      auto found = Lookup(file, field.Path());
      if (!found) {
        converted = Fail(found.error());
      } else if (*found == nullptr) {
        continue;  // neither layer sets it: the record's own value stays
      } else {
        converted = FromJson(field, **found);
      }
    }
    // A failure does not stop the loop, so one call reports the errors of all fields.
    if (converted)
      field.Set(*converted);
    else
      failures = Join(failures, converted.error());
  }
  // Fields that converted have been set by now, so on this error the record may be partly updated.
  if (failures) return Wrap(failures, "tools ConfigEmbedding Init Unmarshal failed");

  logger.InfofWithCtx(ctx, "Using config file: %s", path);
  return {};
}

}  // namespace tools
