/*
 * Bridges plain text to Logger backends and supplies the rune encoding and type names used in log
 * lines. ToLogger wraps a logWriter in a LineLogger, and logWriter's Write turns each piece of
 * text into one Log call per selected priority bit. WriteString, WriteByte and WriteRune all go
 * through that same Write.
 */
#include "logging/logger.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "logging/linelogger.hpp"
#include "multierr/multierr.hpp"
#include "utf8/utf8.hpp"

namespace logging {

const errs::Error ErrExistingLogger("a Logger with that identifier already exists; please remove it first");
const errs::Error ErrNoEntry("the Logger specified to be removed does not exist");
const errs::Error ErrNoSysD("a systemd (journald) Logger was requested but systemd is unavailable on this system");
const errs::Error ErrNoSyslog("a Syslog Logger was requested but Syslog is unavailable on this system");
const errs::Error ErrInvalidDevLog(fmt::format("a Syslog Logger was requested but {} is not a valid logger handle",
                                               "/dev/log"));
const errs::Error ErrInvalidRune("specified rune is not valid UTF-8 codepoint");
const errs::Error ErrInvalidFile("a FileLogger was requested but the file does not exist and cannot be created");

// Empty prefix and flags 0, so each line reaches the backend as the bare text plus its line feed.
std::unique_ptr<LineLogger> Logger::ToLogger(logPrio prio) {
  return std::make_unique<LineLogger>(std::make_shared<logWriter>(this, prio), "", 0);
}

std::unique_ptr<logWriter> Logger::ToRaw(logPrio prio) { return std::make_unique<logWriter>(this, prio); }

errs::Result<std::string> EncodeRune(int32_t r) {
  if (!utf8::IsScalar(r)) return errs::Fail(ErrInvalidRune);
  std::string out;
  utf8::Append(out, static_cast<uint32_t>(r));
  return out;
}

errs::Result<size_t> logWriter::Write(std::string_view b) {
  // An absent buffer is a successful write of zero bytes and reaches no level.
  if (b.data() == nullptr) return 0;
  auto agg = multierr::NewMultiError();
  // Bit lvl of prio selects Level lvl: PriorityEmergency (1) is bit 0 and PriorityDebug (128) is
  // bit 7, so prio 8|128 logs at Err, then at Debug.
  for (int lvl = 0; lvl <= static_cast<int>(Level::Debug); ++lvl) {
    if (!HasFlag(prio, logPrio{1} << lvl)) continue;
    if (auto st = backend->Log(static_cast<Level>(lvl), b); !st) agg->AddError(st.error());
  }
  if (!agg->IsEmpty()) return errs::Fail(multierr::AsError(agg));
  return b.size();
}

// A null-data view becomes an empty one, so unlike Write it is still recorded, as empty text, at
// each selected level.
errs::Result<size_t> logWriter::WriteString(std::string_view t) { return Write(t.data() ? t : std::string_view("")); }

errs::Status logWriter::WriteByte(unsigned char c) {
  char ch = static_cast<char>(c);
  if (auto n = Write(std::string_view(&ch, 1)); !n) return std::unexpected(n.error());
  return {};
}

errs::Result<size_t> logWriter::WriteRune(int32_t r) {
  auto enc = EncodeRune(r);
  if (!enc) return std::unexpected(enc.error());
  return Write(*enc);
}

errs::Status logWriter::Close() { return backend->Shutdown(); }

errs::Result<size_t> nullWriter::WriteRune(int32_t r) {
  auto enc = EncodeRune(r);
  if (!enc) return std::unexpected(enc.error());
  // Reports the encoded length without writing anything, e.g. 3 for U+20AC.
  return enc->size();
}

std::string TypeName(const Logger& l) {
  const char* mangled = typeid(l).name();
  int status = 0;
  char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails; free accepts the null result in that
  // case.
  std::string name = (status == 0 && dem != nullptr) ? dem : mangled;
  std::free(dem);
  std::string out = "*";
  for (size_t i = 0; i < name.size(); ++i) {
    // Each "::" becomes one '.' and its second colon is skipped, so logging::FileLogger yields
    // *logging.FileLogger.
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace logging
