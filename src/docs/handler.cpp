#include "docs/docs.hpp"

#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace docs {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one Accept-Encoding element ("gzip;q=0.5"); 1 when absent. An
// unreadable one counts as 0: the answer then falls back to no encoding, which
// every client takes.
double QValue(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    p = Trim(p.substr(2));
    double q = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), q);
    if (ec != std::errc() || end != p.data() + p.size()) return 0;
    return q;
  }
  return 1;
}

// Whether the request allows a gzip-encoded answer: gzip (or x-gzip) listed with
// a q-value above 0, or not listed while "*" is.
bool AcceptsGzip(const tools::web::Headers& h) {
  std::optional<double> gzip, any;
  for (std::string_view value : h.Values("Accept-Encoding")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view element = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      auto semi = element.find(';');
      std::string_view coding = Trim(element.substr(0, semi));
      std::string_view params = semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
      if (tools::web::EqualFold(coding, "gzip") || tools::web::EqualFold(coding, "x-gzip"))
        gzip = QValue(params);
      else if (coding == "*")
        any = QValue(params);
    }
  }
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

std::string_view ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "text/plain; charset=utf-8";  // the licence texts
}

tools::Result<std::string> Gunzip(const Asset& a) {
  std::string out(a.size, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return tools::Fail(tools::Error::New("docs Gunzip inflateInit2 failed"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(a.gzip.data()));
  zs.avail_in = static_cast<uInt>(a.gzip.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && zs.total_out == a.size;
  inflateEnd(&zs);
  if (!whole) return tools::Fail(tools::Error::New("docs Gunzip inflate failed: " + std::string(a.name)));
  return out;
}

// The assets are compiled in: a checksum of each is computed once and changes
// only with the binary. The two encodings are two representations, each with
// its own strong validator.
std::string ETag(std::size_t index, bool gzip) {
  static const std::vector<std::string> crcs = [] {
    std::vector<std::string> out;
    for (const Asset& a : Assets()) {
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(a.gzip.data()), static_cast<uInt>(a.gzip.size()));
      char buf[40];
      std::snprintf(buf, sizeof buf, "%08lx-%zx", static_cast<unsigned long>(crc), a.size);
      out.emplace_back(buf);
    }
    return out;
  }();
  return "\"" + crcs[index] + (gzip ? "-gz\"" : "\"");
}

// Whether If-None-Match names etag ("*", or a list compared weakly).
bool NoneMatchHits(const tools::web::Headers& h, std::string_view etag) {
  for (std::string_view value : h.Values("If-None-Match")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view tag = Trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == "*" || tag == etag) return true;
    }
  }
  return false;
}

void ServeAsset(tools::web::Ctx& c, const Asset& a, std::size_t index) {
  auto& h = c.Writer().Header();
  h.Set("Vary", "Accept-Encoding");
  h.Set("X-Content-Type-Options", "nosniff");
  // The pages' names never change while what they load may, with the service's
  // version: they are checked at each load. The package's files only change
  // with the pinned version, under the same names, so a week and not a year.
  const bool page = a.name == "index.html" || a.name == "swagger-initializer.js";
  h.Set("Cache-Control", page ? "no-cache" : "public, max-age=604800");
  const bool gzip = AcceptsGzip(c.Req().header);
  const std::string etag = ETag(index, gzip);
  h.Set("ETag", etag);
  if (NoneMatchHits(c.Req().header, etag)) {
    c.Status(304);
    c.Writer().WriteHeaderNow();
    return;
  }
  if (gzip) {
    h.Set("Content-Encoding", "gzip");
    h.Set("Content-Length", std::to_string(a.gzip.size()));
    return c.Data(200, ContentType(a.name), a.gzip);
  }
  auto plain = Gunzip(a);
  if (!plain) {
    c.AddError(plain.error());
    return c.String(500, "500 internal server error");
  }
  h.Set("Content-Length", std::to_string(plain->size()));
  c.Data(200, ContentType(a.name), *plain);
}

}  // namespace

void Serve(tools::web::Ctx& c) {
  const std::string_view any = c.Param("any");
  if (any == "/") {
    c.Writer().Header().Set("Location", "index.html");
    return c.Data(301, "text/html; charset=utf-8", "<a href=\"index.html\">Moved Permanently</a>.\n\n");
  }
  if (any == "/doc.json") return c.JSON(200, SwaggerJSON());
  if (any.size() > 1 && any.find('/', 1) == std::string_view::npos) {
    const auto assets = Assets();
    for (std::size_t i = 0; i < assets.size(); ++i)
      if (assets[i].name == any.substr(1)) return ServeAsset(c, assets[i], i);
  }
  c.String(404, "404 page not found");
}

}  // namespace docs
