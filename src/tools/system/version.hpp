#pragma once
// The program version: one process-wide text, written once at start from the
// compiled-in connector table and read by many components. Thread-safe.

#include <string>

namespace tools {

void SetProgramVersion(std::string version);
// As set ("" before it is set).
std::string ProgramVersion();
// As set, or "1.0.0" when empty (the form used by the health check, tracing and logs).
std::string ProgramVersionOrDefault();

}  // namespace tools
