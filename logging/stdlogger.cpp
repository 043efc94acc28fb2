/*
 * Turns level calls into "[WORD] message" lines and hands them to a LineLogger. StdLogger builds
 * that LineLogger over standard output, standard error or both; FileLogger builds it over an
 * appending FileWriter. Setup must run before any line is written, and until then Log returns
 * success and writes nothing. FileWriter runs writes and Close under one mutex, and FileLogger
 * keeps its own shared reference to the writer so that Shutdown can close it.
 */
#include "logging/stdlogger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <source_location>

#include "logging/logfile.hpp"

namespace logging {

std::string_view LevelWord(Level lvl) {
  static constexpr std::array<std::string_view, 8> kWords = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                                             "WARNING",   "NOTICE", "INFO",     "DEBUG"};
  // at() throws std::out_of_range for a level whose numeric value is 8 or more; otherwise the word
  // is the entry at the level's numeric value.
  return kWords.at(static_cast<size_t>(lvl));
}

std::string NormalizePrefix(std::string_view prefix) {
  if (prefix.empty()) return "";
  size_t end = prefix.find_last_not_of(' ');
  // "app   " gives "app ". "   " has no non-space character, so npos yields an empty base and the
  // result is a single space.
  std::string out(end == std::string_view::npos ? std::string_view() : prefix.substr(0, end + 1));
  out += ' ';
  return out;
}

StdLogger::StdLogger(bool enableDebug, std::string prefix, int logFlags, bool enableStdOut, bool enableStdErr)
    : EnableDebug(enableDebug),
      Prefix(std::move(prefix)),
      LogFlags(logFlags),
      EnableStdOut(enableStdOut),
      EnableStdErr(enableStdErr) {}

errs::Status StdLogger::Log(Level lvl, std::string_view msg) {
  if (lvl == Level::Debug && !EnableDebug) return {};
  if (!line_) return {};
  std::string text = fmt::format("[{}] {}\n", LevelWord(lvl), msg);
  // The one rendering step of the line back ends: the source location that
  // LogLongFile/LogShortFile show is this statement.
  (void)line_->Output(text, CallSite::Of(std::source_location::current()));
  return {};
}

errs::Status StdLogger::DoDebug(bool d) {
  EnableDebug = d;
  return {};
}

errs::Status StdLogger::SetPrefix(std::string prefix) {
  Prefix = NormalizePrefix(prefix);
  if (line_) line_->SetPrefix(Prefix);
  return {};
}

errs::Status StdLogger::Setup() {
  // The constructor stores the prefix as given; it is normalised only here or in SetPrefix.
  Prefix = NormalizePrefix(Prefix);
  std::shared_ptr<Writer> out;
  if (EnableStdOut && EnableStdErr) {
    out = std::make_shared<TeeWriter>(std::make_shared<FdWriter>(STDOUT_FILENO),
                                      std::make_shared<FdWriter>(STDERR_FILENO));
  } else if (EnableStdErr) {
    out = std::make_shared<FdWriter>(STDERR_FILENO);
  } else if (EnableStdOut) {
    out = std::make_shared<FdWriter>(STDOUT_FILENO);
  }
  // Each Setup replaces the previous line logger. With no stream selected, the writer handed over
  // is null.
  line_ = std::make_unique<LineLogger>(std::move(out), Prefix, LogFlags);
  return {};
}

errs::Result<std::shared_ptr<FileWriter>> FileWriter::Open(const std::string& path) {
  auto fd = OpenLogFile(path);
  if (!fd) return std::unexpected(fd.error());
  return std::shared_ptr<FileWriter>(new FileWriter(*fd, path));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Result<size_t> FileWriter::Write(std::string_view b) {
  // A default-constructed view has a null data pointer; it counts as zero bytes written without
  // taking the lock.
  if (b.data() == nullptr) return 0;
  std::lock_guard<std::mutex> g(mu_);
  // Close sets fd_ to -1 under the same mutex, so this check and the write cannot interleave with
  // it.
  if (fd_ < 0) return errs::Fail(errs::FromErrno("write " + path_, EBADF));
  return WriteFd(fd_, b, path_);
}

errs::Status FileWriter::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return {};
  // Marking the writer closed before calling close() keeps it closed even when close() reports an
  // error.
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone after close() whatever it reports; not retried.
  if (::close(fd) != 0 && errno != EINTR) return errs::Fail(errs::FromErrno("close " + path_, errno));
  return {};
}

FileLogger::FileLogger(bool enableDebug, std::string prefix, int logFlags, std::string path)
    : StdLogger(enableDebug, std::move(prefix), logFlags, false, false), Path(std::move(path)) {}

errs::Status FileLogger::Setup() {
  Prefix = NormalizePrefix(Prefix);
  auto w = FileWriter::Open(Path);
  if (!w) {
    // Dropping the earlier writer makes Shutdown report EINVAL until a Setup succeeds, while line_
    // from the earlier Setup is kept.
    writer_.reset();
    return std::unexpected(w.error());
  }
  writer_ = *w;
  // The writer is shared between writer_ and the line logger; its destructor closes the file if
  // Shutdown has not.
  line_ = std::make_unique<LineLogger>(writer_, Prefix, LogFlags);
  return {};
}

errs::Status FileLogger::Shutdown() {
  if (!writer_) return errs::Fail(errs::FromErrno("close " + Path, EINVAL));
  return writer_->Close();
}

}  // namespace logging
