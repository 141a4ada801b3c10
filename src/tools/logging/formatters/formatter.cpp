/*
 * Builds the text line of a log record: time, level, message, then the fields as key=value pairs.
 * Each wrapper may add a field to the record and then passes it inwards, and TextFormatter at the
 * end of the chain appends the line to the caller's string, so fields must be in place before the
 * inner call. When that call fails, the wrapper cuts the string back to its former length and
 * wraps the error.
 */
#include "tools/logging/formatters/formatter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "tools/text/format.hpp"
#include "tools/tracing/trace.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::logging::formatters {
namespace {

constexpr std::string_view kTimeKey = "time";
constexpr std::string_view kLevelKey = "logLevel";
constexpr std::string_view kMessageKey = "message";
constexpr std::string_view kClashPrefix = "fields.";

// Byte classes: bare values are made only of kBare bytes; inside quotes, kPlain
// bytes are copied as they are.
constexpr unsigned char kBare = 1;
constexpr unsigned char kPlain = 2;

// Every bare byte is also plain, since the letters, digits and listed signs all lie in 0x20 to
// 0x7E. Space and '=' are plain but not bare, so a value holding one gets quotes yet is copied
// unescaped.
constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = kPlain;
  t['"'] = t['\\'] = 0;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kBare;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kBare;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kBare;
  for (char c : {'-', '.', '_', '/', '@', '^', '+'}) t[static_cast<unsigned char>(c)] |= kBare;
  return t;
}
constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

bool Is(char c, unsigned char cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

// The same text as Quote(s), without decoding the printable ASCII that most
// messages are made of.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && Is(s[j], kPlain)) ++j;
    out.append(s.substr(i, j - i));
    if (j == s.size()) break;
    if (s[j] == '"' || s[j] == '\\') {
      out.push_back('\\');
      out.push_back(s[j]);
      i = j + 1;
      continue;
    }
    // Control bytes and non-ASCII text: UTF-8 sequences hold no ASCII bytes, so the
    // run ends on a sequence boundary.
    i = j;
    while (j < s.size() && !Is(s[j], kPlain) && s[j] != '"' && s[j] != '\\') ++j;
    // The whole run goes to Quote at once, so a multi-byte character reaches it unsplit; the outer
    // quotes it adds are then dropped, as this function writes its own.
    const std::string quoted = Quote(s.substr(i, j - i));
    out.append(quoted, 1, quoted.size() - 2);
    i = j;
  }
  out.push_back('"');
}

void AppendTextValue(std::string& out, std::string_view s) {
  const bool bare = std::all_of(s.begin(), s.end(), [](char c) { return Is(c, kBare); });
  if (bare)
    out += s;
  else
    AppendQuoted(out, s);
}

void AppendValue(std::string& out, const Value& v) {
  if (const std::string* s = v.AsString()) {
    AppendTextValue(out, *s);
    return;
  }
  // Integers never need quotes; other kinds are rendered first, then checked.
  if (std::holds_alternative<std::int64_t>(v.Get()) ||
      std::holds_alternative<std::uint64_t>(v.Get())) {
    v.AppendText(out);
    return;
  }
  // The text is needed before the choice of quotes can be made: 1e6 renders as 1e+06, all bare
  // bytes, and goes out unquoted.
  thread_local std::string scratch;
  scratch.clear();
  v.AppendText(scratch);
  AppendTextValue(out, scratch);
}

// The local-time text of one second, cached per thread: most records of a thread
// fall in the same second as the one before.
void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point tp) {
  struct Cache {
    std::int64_t second = INT64_MIN;
    std::array<char, 32> text{};
    int size = 0;
  };
  thread_local Cache cache;
  // floor rounds down before the epoch too: -0.5 s belongs to second -1, where a plain cast would
  // give 0.
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
  // The second is the whole cache key, so a changed time zone shows only once a record from
  // another second is formatted.
  if (second != cache.second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&t, &tm);
    int n = std::snprintf(cache.text.data(), cache.text.size(), "%04d-%02d-%02d %02d:%02d:%02d",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    // snprintf returns a negative number on error and the untruncated length when the text does
    // not fit; the clamp keeps size within 0 to 31, inside the array.
    cache.size = std::clamp(n, 0, static_cast<int>(cache.text.size()) - 1);
    cache.second = second;
  }
  out.append(cache.text.data(), static_cast<std::size_t>(cache.size));
}

bool Clashes(std::string_view key) {
  return key == kTimeKey || key == kMessageKey || key == kLevelKey;
}

// Order of written keys, where a clashing key is written as "fields." + key.
struct WrittenKey {
  bool prefixed;
  std::string_view key;
  // Points into the record's field set, as key does, so that set must stay unchanged while the
  // list is in use.
  const Value* value;

  // For a prefixed "time", index 0 gives 'f' and index 7 gives 't', without building the joined
  // string.
  char At(std::size_t i) const {
    if (!prefixed) return key[i];
    return i < kClashPrefix.size() ? kClashPrefix[i] : key[i - kClashPrefix.size()];
  }
  std::size_t Size() const { return key.size() + (prefixed ? kClashPrefix.size() : 0); }

  friend bool operator<(const WrittenKey& a, const WrittenKey& b) {
    const std::size_t n = std::min(a.Size(), b.Size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto ca = static_cast<unsigned char>(a.At(i));
      const auto cb = static_cast<unsigned char>(b.At(i));
      if (ca != cb) return ca < cb;
    }
    return a.Size() < b.Size();
  }
};

void AppendPair(std::string& out, bool prefixed, std::string_view key, const Value& value) {
  out.push_back(' ');
  if (prefixed) out += kClashPrefix;
  out += key;
  out.push_back('=');
  AppendValue(out, value);
}

tools::Status Wrapped(tools::Status r, std::string& out, std::size_t mark, const char* message) {
  if (r) return r;
  // Drops what the inner formatter had appended before it failed; text the caller already had, up
  // to mark, stays.
  out.resize(mark);
  return Fail(Wrap(r.error(), message));
}

}  // namespace

tools::Result<std::string> Formatter::Format(Entry& entry) const {
  std::string out;
  if (auto r = FormatTo(entry, out); !r) return Fail(r.error());
  return out;
}

tools::Status TextFormatter::FormatTo(Entry& entry, std::string& out) const {
  out += kTimeKey;
  out += "=\"";
  AppendLocalTime(out, entry.time);
  out += "\" ";
  out += kLevelKey;
  out.push_back('=');
  out += LevelName(entry.level);
  if (!entry.message.empty()) {
    out.push_back(' ');
    out += kMessageKey;
    out.push_back('=');
    AppendTextValue(out, entry.message);
  }

  // A prefix can move a key: "time" sorts after "instanceID", but "fields.time" before it. Only
  // then is a second sort needed.
  const bool any_clash = std::any_of(entry.data.begin(), entry.data.end(),
                                     [](const Fields::Item& item) { return Clashes(item.first); });
  if (!any_clash) {
    // The field set is kept sorted already.
    for (const auto& [key, value] : entry.data) AppendPair(out, false, key, value);
  } else {
    std::vector<WrittenKey> keys;
    keys.reserve(entry.data.size());
    for (const auto& [key, value] : entry.data) keys.push_back({Clashes(key), key, &value});
    // A field really named "fields.time" ties with a prefixed "time"; both are written, and the
    // stable sort keeps them in field-set order.
    std::stable_sort(keys.begin(), keys.end());
    for (const auto& k : keys) AppendPair(out, k.prefixed, k.key, *k.value);
  }
  out.push_back('\n');
  return {};
}

WithDatetime::WithDatetime(std::unique_ptr<Formatter> inner, Clock now)
    : inner_(std::move(inner)), now_(std::move(now)) {}

tools::Status WithDatetime::FormatTo(Entry& entry, std::string& out) const {
  // The first pass stores the time in the record, so formatting it again keeps the same value
  // rather than reading the clock anew.
  if (!entry.data.Contains(kDatetimeKey)) {
    const auto now = now_ ? now_() : std::chrono::system_clock::now();
    const std::int64_t ms =
        std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    entry.data.Set(std::string(kDatetimeKey), ms);
  }
  const std::size_t mark = out.size();
  return Wrapped(inner_->FormatTo(entry, out), out, mark,
                 "tools formatters WithDatetime Format Format failed");
}

WithTraceId::WithTraceId(std::unique_ptr<Formatter> inner) : inner_(std::move(inner)) {}

tools::Status WithTraceId::FormatTo(Entry& entry, std::string& out) const {
  std::shared_ptr<trace::Span> span = entry.context ? entry.context->Span() : nullptr;
  entry.data.Set(std::string(kTraceIdKey),
                 span ? span->Context().trace_id.Hex() : std::string(32, '0'));
  const std::size_t mark = out.size();
  return Wrapped(inner_->FormatTo(entry, out), out, mark,
                 "tools formatters WithTraceId Format Format failed");
}

WithUserId::WithUserId(std::unique_ptr<Formatter> inner) : inner_(std::move(inner)) {}

tools::Status WithUserId::FormatTo(Entry& entry, std::string& out) const {
  if (entry.context) {
    // Only an AuthenticationInfo counts; a value of another type under the key is ignored.
    if (const auto* info =
            entry.context->ValueAs<types::AuthenticationInfo>(types::kAuthenticationInfoKey))
      entry.data.Set(std::string(kUserIdKey), info->Id);
  }
  const std::size_t mark = out.size();
  return Wrapped(inner_->FormatTo(entry, out), out, mark,
                 "tools formatters WithUserId Format Format failed");
}

// The outermost wrapper runs first and the text writer last, when the record holds the added
// fields. No clock is passed, so WithDatetime reads the system clock.
std::unique_ptr<Formatter> NewFormatterChain() {
  return std::make_unique<WithUserId>(std::make_unique<WithTraceId>(
      std::make_unique<WithDatetime>(std::make_unique<TextFormatter>())));
}

}  // namespace tools::logging::formatters
