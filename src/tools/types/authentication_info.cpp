/*
 * Serializes the record to JSON and encodes that text as padded Base64, three input bytes to four
 * characters, with a separate step for a tail of one or two bytes.
 */
#include "tools/types/authentication_info.hpp"

#include <string_view>

#include "tools/json/codec.hpp"

namespace tools::types {
namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a plain char of 0x80 or above may be negative and would
  // smear sign bits over the other bytes.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One left-over byte gives two characters and "==", two give three and "=": "M" becomes "TQ==".
  if (const std::size_t rest = in.size() - i; rest != 0) {
    const unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::string AuthenticationInfo::ToBase64() const {
  // A record of a string, an integer and a bool always has a JSON form.
  return Base64(json::Marshal(*this).value());
}

}  // namespace tools::types
