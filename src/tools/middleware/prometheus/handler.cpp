/*
 * Builds the HTTP handler that turns gathered metric families into a response. Set-up registers an
 * error counter, or adopts one already registered, and the returned lambda shares it across
 * requests. A request then gathers, negotiates a format, encodes and optionally compresses before
 * setting the success status, so a failure in gathering or compression can still become a
 * plain-text 500.
 */
#include "tools/middleware/prometheus/handler.hpp"

#include <zlib.h>

#include <stdexcept>

#include "tools/middleware/prometheus/expfmt.hpp"
#include "tools/middleware/prometheus/metrics.hpp"

namespace tools::middleware::prometheus {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void HttpError(web::Ctx& c, const Error& err) {
  auto& h = c.Writer().Header();
  // The error text goes out uncompressed, so an encoding or length set earlier on this response
  // would misdescribe it.
  h.Del("Content-Encoding");
  h.Del("Content-Length");
  h.Set("X-Content-Type-Options", "nosniff");
  c.String(500, "An error has occurred while serving metrics:\n\n" + err.What() + "\n");
}

std::shared_ptr<CounterVec> ErrorCounter(const std::shared_ptr<Registerer>& registry) {
  auto counter = std::make_shared<CounterVec>(
      CounterOpts{std::string(kHandlerErrorsName), std::string(kHandlerErrorsHelp), {}},
      std::vector<std::string>{"cause"});
  // Both causes are shown from the start, at zero.
  counter->WithLabelValues({"gathering"});
  counter->WithLabelValues({"encoding"});
  if (!registry) return counter;
  Error err = registry->Register(counter);
  if (!err) return counter;
  // Adopting the existing counter lets handlers on one registry increment the same series. An
  // existing collector of another type falls through to the throw.
  if (auto* are = As<AlreadyRegisteredError>(err))
    if (auto existing = std::dynamic_pointer_cast<CounterVec>(are->Existing())) return existing;
  throw std::logic_error(err.What());
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    // Without a comma, substr takes the whole rest and the next statement empties the input,
    // ending the loop. " br ,gzip" yields "br", then "gzip".
    const std::string_view part = Trim(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    // Requiring the semicolon in the prefix keeps names such as "gzipx" from matching.
    if (part == "gzip" || part.starts_with("gzip;")) return true;
  }
  return false;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error::New("tools prometheus Gzip deflateInit2 failed"));
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete; the string is
  // cut to the bytes written afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  // Runs before rc is examined so that zlib's state is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Error::New("tools prometheus Gzip deflate failed"));
  out.resize(written);
  return out;
}

web::HandlerFunc HandlerFor(std::shared_ptr<Gatherer> gatherer, HandlerOpts opts) {
  if (!gatherer) throw std::invalid_argument("prometheus HandlerFor: gatherer is nil!");
  auto errors = ErrorCounter(opts.registry);
  return [gatherer = std::move(gatherer), errors,
          open_metrics = opts.enable_open_metrics](web::Ctx& c) {
    auto families = gatherer->Gather();
    if (!families) {
      // This response carries no metrics, so the increment first shows in a later successful
      // scrape.
      errors->WithLabelValues({"gathering"}).Inc();
      HttpError(c, families.error());
      return;
    }
    const auto& in = c.Req().header;
    const Format format = Negotiate(in.Get("Accept").value_or(""), open_metrics);
    std::string body = Encode(format, *families);
    auto& out = c.Writer().Header();
    if (AcceptsGzip(in.Get("Accept-Encoding").value_or(""))) {
      auto zipped = Gzip(body);
      if (!zipped) {
        errors->WithLabelValues({"encoding"}).Inc();
        HttpError(c, zipped.error());
        return;
      }
      body = std::move(*zipped);
      out.Set("Content-Encoding", "gzip");
    }
    out.Set("Content-Type", std::string(ContentType(format)));
    c.Status(200);
    // Status 200 is already set, so a failed write is not turned into a 500: it is counted,
    // recorded on the context, and the request is aborted.
    if (auto n = c.Writer().Write(body); !n) {
      errors->WithLabelValues({"encoding"}).Inc();
      c.AddError(n.error());
      c.Abort();
    }
  };
}

}  // namespace tools::middleware::prometheus
