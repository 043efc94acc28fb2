// Build and version information: the ten build settings compiled into the
// tool, the BuildInfo record made from them at start-up, and its texts (the
// short version, the detail text, the build metadata). Plain data; the
// process-wide Ver is written once at start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "errs/errs.hpp"

namespace version {

// The raw build settings; any may be empty.
struct BuildSettings {
  std::string sourceControl;
  std::string version;             // release tag, normally "v" + semantic version
  std::string commitHash;          // full commit id
  std::string commitShort;         // short commit id
  std::string numCommitsAfterTag;  // decimal
  std::string isDirty;             // "1" when the tree had uncommitted changes
  std::string buildTime;           // seconds since the epoch, decimal
  std::string buildUser;
  std::string buildSudoUser;
  std::string buildHost;
};

// The settings this binary was built with.
[[nodiscard]] BuildSettings CompiledSettings();

// The zero point in time, 0001-01-01 00:00:00 UTC.
inline constexpr std::chrono::sys_seconds ZeroTime{std::chrono::seconds{-62135596800LL}};

struct BuildInfo {
  std::string TagVersion;
  uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;
  std::string BuildUser;
  std::string RealBuildUser;
  std::chrono::sys_seconds BuildTime = ZeroTime;
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Pre;    // pre-release part of the short version
  std::string Build;  // build part of the short version
  bool isDefined = false;
  std::map<std::string, std::string> raw;  // raw key -> setting value
  std::string short_;                      // the short version

  [[nodiscard]] const std::string& Short() const { return short_; }
  // Multi-line description of the build; ends with Meta().
  [[nodiscard]] std::string Detail() const;
  // Build user, time and host lines.
  [[nodiscard]] std::string Meta() const;
};

// Builds the record from `s`. The record is always filled; the error is set
// only when a numeric setting does not convert and the short version is no
// valid semantic version.
[[nodiscard]] std::pair<BuildInfo, std::optional<errs::Error>> Version(const BuildSettings& s);

// The canonical form ("vMAJOR.MINOR.PATCH" + pre-release, build part dropped)
// of a "v"-prefixed semantic version; "vX" and "vX.Y" count as "vX.0.0" and
// "vX.Y.0". Nothing when `v` is not valid.
[[nodiscard]] std::optional<std::string> CanonicalSemver(const std::string& v);

// Text of a point in time: "2006-01-02 15:04:05 +0000 UTC".
[[nodiscard]] std::string FormatTime(std::chrono::sys_seconds t);

// The process-wide version record, set once at start-up.
extern BuildInfo Ver;

}  // namespace version
