#pragma once
// The plain logging operations shared by Entry and SystemLogger.

#include <string>
#include <string_view>

#include "tools/text/format.hpp"
#include "tools/logging/logger.hpp"

namespace tools::logging {

// Ends the process with status 1 after a fatal record, without running exit handlers
// or static destructors (other threads may still be logging).
[[noreturn]] void ExitAfterFatal();

// Mixin over a Derived that provides
//   bool IsLevelEnabled(Level) const;
//   void LogMessage(Level, std::string message) const;
// The message is only built when its level is enabled. Forms without a suffix join
// the arguments as a print does (a space only between two non-strings), the ...f
// forms take a printf-style format, the ...ln forms put one space between all
// arguments. Panic-level operations raise PanicError after logging; Fatal
// operations end the process with status 1 after logging, even when the level
// excludes the record.
template <class Derived>
class LogOps {
 public:
  template <class... A>
  void Log(Level l, const A&... a) const {
    EmitJoin(l, a...);
  }
  template <class... A>
  void Logf(Level l, std::string_view f, const A&... a) const {
    EmitF(l, f, a...);
  }
  template <class... A>
  void Logln(Level l, const A&... a) const {
    EmitLn(l, a...);
  }

  template <class... A>
  void Trace(const A&... a) const {
    EmitJoin(Level::kTrace, a...);
  }
  template <class... A>
  void Debug(const A&... a) const {
    EmitJoin(Level::kDebug, a...);
  }
  template <class... A>
  void Info(const A&... a) const {
    EmitJoin(Level::kInfo, a...);
  }
  template <class... A>
  void Print(const A&... a) const {
    EmitJoin(Level::kInfo, a...);
  }
  template <class... A>
  void Warn(const A&... a) const {
    EmitJoin(Level::kWarning, a...);
  }
  template <class... A>
  void Warning(const A&... a) const {
    EmitJoin(Level::kWarning, a...);
  }
  template <class... A>
  void Error(const A&... a) const {
    EmitJoin(Level::kError, a...);
  }
  template <class... A>
  void Panic(const A&... a) const {
    EmitJoin(Level::kPanic, a...);
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    EmitJoin(Level::kFatal, a...);
    ExitAfterFatal();
  }

  template <class... A>
  void Tracef(std::string_view f, const A&... a) const {
    EmitF(Level::kTrace, f, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    EmitF(Level::kDebug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    EmitF(Level::kInfo, f, a...);
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    EmitF(Level::kInfo, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    EmitF(Level::kWarning, f, a...);
  }
  template <class... A>
  void Warningf(std::string_view f, const A&... a) const {
    EmitF(Level::kWarning, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    EmitF(Level::kError, f, a...);
  }
  template <class... A>
  void Panicf(std::string_view f, const A&... a) const {
    EmitF(Level::kPanic, f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    EmitF(Level::kFatal, f, a...);
    ExitAfterFatal();
  }

  template <class... A>
  void Traceln(const A&... a) const {
    EmitLn(Level::kTrace, a...);
  }
  template <class... A>
  void Debugln(const A&... a) const {
    EmitLn(Level::kDebug, a...);
  }
  template <class... A>
  void Infoln(const A&... a) const {
    EmitLn(Level::kInfo, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    EmitLn(Level::kInfo, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    EmitLn(Level::kWarning, a...);
  }
  template <class... A>
  void Warningln(const A&... a) const {
    EmitLn(Level::kWarning, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const {
    EmitLn(Level::kError, a...);
  }
  template <class... A>
  void Panicln(const A&... a) const {
    EmitLn(Level::kPanic, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    EmitLn(Level::kFatal, a...);
    ExitAfterFatal();
  }

 private:
  const Derived& Self() const { return static_cast<const Derived&>(*this); }

  template <class... A>
  void EmitJoin(Level l, const A&... a) const {
    if (Self().IsLevelEnabled(l)) Self().LogMessage(l, VJoin({FmtArg(a)...}));
  }
  template <class... A>
  void EmitF(Level l, std::string_view f, const A&... a) const {
    if (Self().IsLevelEnabled(l)) Self().LogMessage(l, Sprintf(f, a...));
  }
  template <class... A>
  void EmitLn(Level l, const A&... a) const {
    if (Self().IsLevelEnabled(l)) Self().LogMessage(l, VJoinln({FmtArg(a)...}));
  }
};

}  // namespace tools::logging
