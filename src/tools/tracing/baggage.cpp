/*
 * Converts baggage between its header text and a list of members, and stores that list in a
 * Context. Parsing splits the header at commas, each member at semicolons, and each key from its
 * value at the first equals sign, then decodes the values. Every parsed member enters the list
 * through SetMember, which keeps keys unique and checks them again for callers that build baggage
 * by hand. String goes the other way and encodes values, so a list it writes can be parsed back
 * within the header limits.
 */
#include "tools/tracing/baggage.hpp"

#include <algorithm>

#include "tools/text/percent.hpp"

namespace tools::trace {
namespace {

constexpr std::string_view kContextKey = "tools.trace.baggage";

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// baggage-octet: printable US-ASCII except space, '"', ',', ';' and '\'.
bool IsBaggageOctet(unsigned char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces and returns at least one, so "a,,b" gives three pieces and parts[0] exists
// even for empty text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

Error Invalid(std::string_view what, std::string_view text) {
  return Error::New("tools trace baggage: invalid " + std::string(what) + " \"" +
                    std::string(text) + "\"");
}

// A raw value: baggage-octets only, then percent-decoded.
std::optional<std::string> DecodeValue(std::string_view raw) {
  // The check runs on the raw text, so a blank or comma is accepted only in escaped form, such as
  // %20 or %2C.
  if (!std::all_of(raw.begin(), raw.end(),
                   [](char c) { return IsBaggageOctet(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return PercentDecode(raw);
}

std::string EncodeValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is a legal octet but must be escaped too, or decoding would take it for the start of an
    // escape: "50% off" becomes "50%25%20off".
    if (IsBaggageOctet(c) && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

Result<BaggageProperty> ParseProperty(std::string_view text) {
  std::string_view p = TrimOws(text);
  auto eq = p.find('=');
  BaggageProperty prop;
  // Without "=" the position is npos and the substring is the whole text, which makes it a
  // key-only property.
  std::string_view key = TrimOws(p.substr(0, eq));
  if (!IsToken(key)) return Fail(Invalid("property", text));
  prop.key = std::string(key);
  // "p" leaves the value absent while "p=" stores an empty one; String relies on this difference
  // to write each back in its own form.
  if (eq != std::string_view::npos) {
    auto value = DecodeValue(TrimOws(p.substr(eq + 1)));
    if (!value) return Fail(Invalid("property", text));
    prop.value = std::move(*value);
  }
  return prop;
}

Result<BaggageMember> ParseMember(std::string_view text) {
  // The limit covers the key, value and properties together. The error quotes just the first 64
  // bytes, so an oversized member does not produce an oversized message.
  if (text.size() > Baggage::kMaxBytesPerMember) return Fail(Invalid("member", text.substr(0, 64)));
  auto parts = Split(text, ';');
  const std::string_view kv = parts[0];
  // The first "=" separates key and value, and later ones belong to the value: "k=a=b" yields the
  // value "a=b".
  const auto eq = kv.find('=');
  if (eq == std::string_view::npos) return Fail(Invalid("member", text));
  BaggageMember m;
  const std::string_view key = TrimOws(kv.substr(0, eq));
  if (!IsToken(key)) return Fail(Invalid("key", key));
  m.key = std::string(key);
  auto value = DecodeValue(TrimOws(kv.substr(eq + 1)));
  if (!value) return Fail(Invalid("value", kv.substr(eq + 1)));
  m.value = std::move(*value);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto prop = ParseProperty(parts[i]);
    if (!prop) return Fail(prop.error());
    m.properties.push_back(std::move(*prop));
  }
  return m;
}

}  // namespace

Result<Baggage> Baggage::Parse(std::string_view header) {
  if (header.size() > kMaxBytes)
    return Fail(Error::New("tools trace baggage: header longer than 8192 bytes"));
  Baggage b;
  // A blank header is valid and gives empty baggage, but an empty member between or after commas
  // has no "=" and fails the parse.
  if (TrimOws(header).empty()) return b;
  auto members = Split(header, ',');
  // Members are counted before repeated keys are merged, so duplicates use up the limit as well.
  if (members.size() > kMaxMembers)
    return Fail(Error::New("tools trace baggage: more than 180 members"));
  for (auto text : members) {
    auto m = ParseMember(TrimOws(text));
    if (!m) return Fail(m.error());
    if (Error err = b.SetMember(std::move(*m))) return Fail(err);
  }
  return b;
}

// The pointer refers into the member list, so a later SetMember, or the end of this Baggage, can
// leave it dangling.
const BaggageMember* Baggage::Member(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

Error Baggage::SetMember(BaggageMember member) {
  // All keys are checked before the list is touched, so a refused member leaves the baggage
  // unchanged.
  if (!IsToken(member.key)) return Invalid("key", member.key);
  for (const auto& p : member.properties)
    if (!IsToken(p.key)) return Invalid("property key", p.key);
  for (auto& m : members_) {
    if (m.key == member.key) {
      // Replaces the value and all properties in place; the old properties are not merged with the
      // new ones.
      m = std::move(member);
      return {};
    }
  }
  members_.push_back(std::move(member));
  return {};
}

std::string Baggage::String() const {
  std::string out;
  for (const auto& m : members_) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    out += EncodeValue(m.value);
    for (const auto& p : m.properties) {
      out += ';';
      out += p.key;
      if (p.value) {
        out += '=';
        out += EncodeValue(*p.value);
      }
    }
  }
  return out;
}

Baggage BaggageFromContext(const Context& ctx) {
  const Baggage* b = ctx.ValueAs<Baggage>(kContextKey);
  // Returns a copy, so changing it does not affect the context until it is stored with
  // ContextWithBaggage.
  return b ? *b : Baggage();
}

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  return ctx.WithValue(std::string(kContextKey), std::move(baggage));
}

}  // namespace tools::trace
