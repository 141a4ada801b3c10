/*
 * Runs two HTTP listeners, one over a Registry of modules and one over a directory of files.
 * Platform::Start resolves the directory, wires the routes, opens storage, registers its URL and
 * then opens discovery, so a client can look up the storage from the first discovery call on.
 * Routed requests pass through CallLog, which runs the handler and then writes one line; handlers
 * hand it extra text through Note, under a key in the request's Keys. The discovery handlers refer
 * to the registry owned by Platform, so Shutdown has to join the serving threads before the
 * members go away.
 */
#include "platform-standin/platform.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/text/format.hpp"
#include "tools/json/codec.hpp"
#include "platform-standin/files.hpp"
#include "platform-standin/wire.hpp"

namespace platform_standin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxRegistrationBytes = 1 << 20;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr const char* kNoteKey = "note";

// Stored as a std::string because CallLog casts to exactly that type; a later note replaces an
// earlier one.
void Note(web::Ctx& c, std::string note) {
  c.Keys()[kNoteKey] = std::move(note);
}

// Plain-text answer with the same text as the call's log note.
void Answer(web::Ctx& c, int code, std::string text) {
  c.String(code, text);
  Note(c, std::move(text));
}

void AnswerJSON(web::Ctx& c, const auto& record) {
  auto body = tools::json::Marshal(record);
  if (!body) return Answer(c, 500, body.error().What());
  c.JSON(200, *body);
}

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string BaseURL(const std::string& host, std::uint16_t port) {
  std::string h = host;
  if (h.empty() || h == "0.0.0.0") h = "127.0.0.1";
  if (h == "::") h = "::1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port);
}

// True when the query asks for the file packed into a zip archive.
bool WantsZip(std::string_view query) {
  // Pairs are taken in turn until one says yes: "zip=0&zip=True" asks for a zip, a bare "zip" does
  // not. The key must match in case, and nothing is percent-decoded.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != "zip" || eq == std::string_view::npos) continue;
    const std::string_view v = pair.substr(eq + 1);
    if (v == "1" || web::EqualFold(v, "true") || web::EqualFold(v, "t")) return true;
  }
  return false;
}

void Register(web::Ctx& c, Registry& registry) {
  auto body = web::ReadAll(*c.Req().body, kMaxRegistrationBytes);
  if (!body) return Answer(c, 400, "cannot read body: " + body.error().What());
  auto req = tools::json::Unmarshal<RegisterRequest>(*body);
  if (!req) return Answer(c, 400, req.error().What());
  if (req->Name.empty()) return Answer(c, 400, "name is required");
  // Copied out for the log note, since the next line moves from *req.
  const std::string name = req->Name, back_url = req->BackURL;
  const std::uint64_t id = registry.Register(ToModuleInfo(std::move(*req)));
  AnswerJSON(c, RegisterResponse{id});
  Note(c, tools::Sprintf("registered %q id=%d back_url=%q", name, id, back_url));
}

void Heartbeat(web::Ctx& c, Registry& registry) {
  if (!registry.Heartbeat(c.Param("name"))) return Answer(c, 404, "not registered");
  c.String(200, "ok");
}

void Deregister(web::Ctx& c, Registry& registry) {
  const std::string_view text = c.Param("id");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole segment must be one decimal number: "12x" stops early, "-1" and "" do not start with
  // a digit, and a value above 64 bits is out of range; each gets 400.
  if (ec != std::errc() || end != text.data() + text.size()) return Answer(c, 400, "invalid id");
  if (!registry.Deregister(id)) return Answer(c, 404, "not registered");
  c.String(200, "ok");
  Note(c, tools::Sprintf("deregistered id=%d", id));
}

void Lookup(web::Ctx& c, Registry& registry) {
  auto m = registry.Find(c.Param("name"));
  if (!m) return Answer(c, 404, "not registered");
  AnswerJSON(c, ToRecord(*m));
  Note(c, tools::Sprintf("back_url=%q", m->info.back_url));
}

void ServeFile(web::Ctx& c, const fs::path& root) {
  std::string_view name = c.Param("path");
  // One slash goes, because OpenStored takes relative names; with "//a.xml" the second remains and
  // the answer is 400.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (WantsZip(c.Req().raw_query)) return Answer(c, 501, "zip packing is not offered");

  auto file = OpenStored(root, name);
  if (!file) {
    const Error& err = file.error();
    if (Is(err, ErrInvalidPath)) return Answer(c, 400, err.What());
    if (Is(err, ErrFileNotFound)) {
      c.String(404, "file not found");
      return Note(c, err.What());
    }
    // The details name server paths: they go to the log only.
    c.String(500, "cannot open the file");
    return Note(c, err.What());
  }

  web::ResponseWriter& w = c.Writer();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(file->Size()));
  // The status is settled from here on, so a later failure can just end the body early and leave a
  // note.
  w.WriteHeader(200);
  std::vector<char> buf(kChunkBytes);
  std::uint64_t left = file->Size();
  // Reads are capped at the size taken at opening, so a file that grows does not overrun
  // Content-Length. 150000 bytes go out as 65536, 65536 and 18928 if each read returns what was
  // asked. An empty file skips the loop.
  while (left > 0) {
    if (c.Context().Done()) return Note(c, "client gone");
    auto n =
        file->Read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (!n) return Note(c, n.error().What());
    // The file shrank since it was opened; the announced length cannot be met.
    if (*n == 0) return Note(c, tools::Sprintf("file shrank: %d bytes missing", left));
    if (auto wr = w.Write(std::string_view(buf.data(), *n)); !wr) return Note(c, wr.error().What());
    left -= *n;
  }
  Note(c, tools::Sprintf("%d bytes", file->Size()));
}

void NotOffered(web::Ctx& c) {
  Answer(c, 501, "not offered by the stand-in storage");
}

void HealthCheck(web::Ctx& c) {
  c.String(200, "ok");
}

}  // namespace

LineSink StdoutLines() {
  return [](std::string_view line) {
    // Static, so that sinks from separate calls share one lock and their lines do not mix.
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

web::HandlerFunc CallLog(std::string role, LineSink sink) {
  return [role = std::move(role), sink = std::move(sink)](web::Ctx& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    std::string line =
        tools::Sprintf("%s %s %s %s %d %v", LocalTime(), role, c.Req().method, c.Req().target,
                c.Writer().Status(), std::chrono::steady_clock::now() - start);
    auto it = c.Keys().find(kNoteKey);
    if (it != c.Keys().end()) {
      if (const auto* note = std::any_cast<std::string>(&it->second)) line += " " + *note;
    }
    sink(line);
  };
}

// The routes keep a reference, so registry must outlive router.
void AddDiscoveryRoutes(web::Router& router, Registry& registry) {
  router.POST("/api/module/v1/discovery", {[&registry](web::Ctx& c) { Register(c, registry); }});
  router.Handle("PUT", "/api/module/v1/discovery/:name",
                {[&registry](web::Ctx& c) { Heartbeat(c, registry); }});
  router.Handle("DELETE", "/api/module/v1/discovery/:id",
                {[&registry](web::Ctx& c) { Deregister(c, registry); }});
  router.GET("/api/v1/discovery/:name", {[&registry](web::Ctx& c) { Lookup(c, registry); }});
  router.GET("/api/health-check", {HealthCheck});
}

void AddStorageRoutes(web::Router& router, fs::path root) {
  router.GET("/api/module/v1/storage/*path",
             {[root = std::move(root)](web::Ctx& c) { ServeFile(c, root); }});
  router.GET("/api/health-check", {HealthCheck});
  router.GET("/api/module/v1/storage-meta/*path", {NotOffered});
  router.GET("/api/module/v1/static/*path", {NotOffered});
  router.Handle("PUT", "/api/module/v1/storage", {NotOffered});
  router.Handle("PUT", "/api/module/v1/persistent-storage", {NotOffered});
  router.POST("/api/module/v1/storage/*path", {NotOffered});
  router.Handle("DELETE", "/api/module/v1/storage/*path", {NotOffered});
}

// Returns once the port is bound or the attempt has failed. The handler and the thread capture
// this, so a Listener must not move while serving; Platform lives on the heap and keeps it in
// place.
Error Platform::Listener::Open(const std::string& host, std::uint16_t port, const Context& base) {
  web::ServerOptions opts;
  opts.host = host;
  opts.port = port;
  server =
      std::make_unique<web::Server>(opts, [this](web::Request& r, web::ResponseWriter& w,
                                                 const Context& c) { router.ServeHTTP(r, w, c); });
  thread = std::thread([this, base] { serve_err = server->ListenAndServe(base); });
  if (server->WaitListening(Context::Background())) return {};
  // The thread writes serve_err, so it is read after the join. With server reset, Close returns
  // early and does not join twice.
  thread.join();
  Error err = serve_err;
  server.reset();
  return err;
}

Error Platform::Listener::Close(const Context& ctx) {
  if (!server) return {};
  Error err = server->Shutdown(ctx);
  thread.join();
  return err;
}

Platform::Platform(Options options, fs::path root)
    : options_(std::move(options)), root_(std::move(root)) {}

Result<std::unique_ptr<Platform>> Platform::Start(Options options, LineSink log,
                                                  const Context& base) {
  auto root = CanonicalDir(options.files);
  if (!root) return Fail(Wrap(root.error(), "files directory"));
  std::unique_ptr<Platform> p(new Platform(std::move(options), std::move(*root)));

  p->storage_.router.Use(CallLog("storage", log));
  AddStorageRoutes(p->storage_.router, p->root_);
  p->discovery_.router.Use(CallLog("discovery", log));
  AddDiscoveryRoutes(p->discovery_.router, p->registry_);

  // Opened before it is registered, because with port 0 the URL is known only once bound.
  if (Error err = p->storage_.Open(p->options_.host, p->options_.storage_port, base))
    return Fail(Wrap(err, "storage listener"));
  ModuleInfo storage;
  storage.name = std::string(kStorageServiceName);
  storage.display_name = "File storage";
  storage.type = "storage";
  storage.version = "1.0.0";
  storage.back_url = p->StorageURL();
  p->registry_.Register(std::move(storage));

  // On failure p is destroyed, and its destructor stops the storage listener already running.
  if (Error err = p->discovery_.Open(p->options_.host, p->options_.discovery_port, base))
    return Fail(Wrap(err, "discovery listener"));
  return p;
}

Platform::~Platform() {
  // An already cancelled context keeps the destructor from waiting for calls; the threads are
  // still joined, as destroying a joinable std::thread ends the program.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  (void)Shutdown(ctx);
}

std::string Platform::DiscoveryURL() const {
  return BaseURL(options_.host, discovery_.server->BoundPort());
}
std::string Platform::StorageURL() const {
  return BaseURL(options_.host, storage_.server->BoundPort());
}

Error Platform::Shutdown(const Context& ctx) {
  // Held throughout, so a second caller waits for the first to finish and then gets no error.
  std::lock_guard lk(shutdown_mu_);
  if (shut_down_) return {};
  shut_down_ = true;
  // Discovery first: nothing new is routed to the storage once it is gone.
  Error err = discovery_.Close(ctx);
  // Storage is closed even if closing discovery failed, on what is left of the same ctx.
  return Join(err, storage_.Close(ctx));
}

}  // namespace platform_standin
