/*
 * Converts between the JSON records and the register's own types, and formats times for the
 * answers. Registration bodies are moved through, while records are copied from a module that
 * stays unchanged.
 */
#include "platform-standin/wire.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

namespace platform_standin {

ModuleInfo ToModuleInfo(RegisterRequest req) {
  // The values are matched by position to ModuleInfo's member order, which differs from
  // RegisterRequest's. Six are strings, so a swapped pair would still compile.
  return ModuleInfo{std::move(req.Name),     std::move(req.DisplayName), std::move(req.Type),
                    std::move(req.Version),  std::move(req.FrontURL),    std::move(req.BackURL),
                    std::move(req.RoleModel)};
}

ModuleRecord ToRecord(const Module& m) {
  ModuleRecord r;
  r.ID = m.id;
  r.FrontURL = m.info.front_url;
  r.BackURL = m.info.back_url;
  r.Version = m.info.version;
  r.Name = m.info.name;
  r.DisplayName = m.info.display_name;
  r.Type = m.info.type;
  r.Status = true;
  r.RoleModel = m.info.role_model;
  r.CreateDate = FormatTimestamp(m.registered);
  r.UpdateDate = FormatTimestamp(m.last_seen);
  return r;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the microseconds stay within 0 to 999999 even before 1970:
  // -0.5 s becomes second -1 plus 500000.
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

}  // namespace platform_standin
