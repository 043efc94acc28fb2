/*
 * Builds a BuildInfo from build settings in one pass. Version copies the raw strings, converts the
 * commit count and build time, and derives the short version from the tag or source control plus
 * pre-release and build parts. It takes major, minor and patch from that short text only when
 * CanonicalSemver accepts it. Detail and Meta render the stored fields as a multi-line report,
 * with Meta as its last block.
 */
#include "version/version.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <vector>

#include "version/build_settings.hpp"

namespace version {

BuildInfo Ver;

BuildSettings CompiledSettings() {
  return BuildSettings{
      generated::sourceControl,      generated::version,  generated::commitHash, generated::commitShort,
      generated::numCommitsAfterTag, generated::isDirty,  generated::buildTime,  generated::buildUser,
      generated::buildSudoUser,      generated::buildHost};
}

namespace {

// Empty text also counts as blank, so an unset setting is never converted.
bool isBlank(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// Whole-text decimal conversion; no sign, no white space.
template <class T>
std::optional<T> toNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first bad character, so "12x" leaves end short and fails; an empty
  // view fails too, as does a value beyond the type's range.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// key is the setting's raw-map name, giving e.g. "build setting time 'noon' is not a decimal
// number in range".
errs::Error conversionError(std::string_view key, const std::string& value) {
  return errs::Error(fmt::format("build setting {} '{}' is not a decimal number in range", key, value));
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric field of the version core: digits, no leading zero.
bool isCoreNumber(std::string_view s) { return isDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool isIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; with `prerelease`, numeric ones
// must not have a leading zero.
bool validIdents(std::string_view s, bool prerelease) {
  // Each identifier runs to the next dot or the end, so "a..b" or a trailing dot yields an empty
  // one and fails; with prerelease, "01" fails but "0" and "0a" pass.
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    std::string_view id = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (id.empty()) return false;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
    }
    if (prerelease && isDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Empty pieces are kept; "v1.2.3-rc.1" splits into v1, 2, 3-rc and 1.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

// Parses major, then optional minor and patch; text that stops after major or minor is padded with
// zeros, but anything other than a dot at that point fails, so "v1-rc" is rejected.
std::optional<std::string> CanonicalSemver(const std::string& v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  std::string_view rest(v);
  rest.remove_prefix(1);
  auto takeNumber = [&rest]() -> std::optional<std::string_view> {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::string_view num = rest.substr(0, n);
    if (!isCoreNumber(num)) return std::nullopt;
    rest.remove_prefix(n);
    return num;
  };
  auto major = takeNumber();
  if (!major) return std::nullopt;
  if (rest.empty()) return fmt::format("v{}.0.0", *major);
  if (rest[0] != '.') return std::nullopt;
  rest.remove_prefix(1);
  auto minor = takeNumber();
  if (!minor) return std::nullopt;
  if (rest.empty()) return fmt::format("v{}.{}.0", *major, *minor);
  if (rest[0] != '.') return std::nullopt;
  rest.remove_prefix(1);
  auto patch = takeNumber();
  if (!patch) return std::nullopt;
  std::string_view pre;
  // The pre-release runs from the hyphen to the first plus, so inner hyphens stay: "-a-b.0+007"
  // gives "a-b.0" and leaves "+007" for the build check.
  if (!rest.empty() && rest[0] == '-') {
    size_t plus = rest.find('+');
    pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
    if (!validIdents(pre, true)) return std::nullopt;
    rest.remove_prefix(plus == std::string_view::npos ? rest.size() : plus);
  }
  if (!rest.empty() && rest[0] == '+') {
    if (!validIdents(rest.substr(1), false)) return std::nullopt;
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;
  std::string out = fmt::format("v{}.{}.{}", *major, *minor, *patch);
  if (!pre.empty()) out += fmt::format("-{}", pre);
  return out;
}

std::pair<BuildInfo, std::optional<errs::Error>> Version(const BuildSettings& s) {
  BuildInfo b;
  b.raw = {{"sourceControl", s.sourceControl},
           {"tag", s.version},
           {"hash", s.commitHash},
           {"shortHash", s.commitShort},
           {"postTagCommits", s.numCommitsAfterTag},
           {"dirty", s.isDirty},
           {"time", s.buildTime},
           {"user", s.buildUser},
           {"sudoUser", s.buildSudoUser},
           {"host", s.buildHost}};
  b.SourceControl = s.sourceControl;
  b.TagVersion = s.version;
  b.CommitHash = s.commitHash;
  b.CommitId = s.commitShort;
  b.BuildUser = s.buildUser;
  b.RealBuildUser = s.buildSudoUser;
  b.BuildHost = s.buildHost;

  // The outcome of the last numeric conversion that ran.
  std::optional<errs::Error> convErr;
  // A failed count leaves PostTagCommits at its default 0 and records an error.
  if (!isBlank(s.numCommitsAfterTag)) {
    if (auto n = toNumber<uint64_t>(s.numCommitsAfterTag)) {
      b.PostTagCommits = *n;
    } else {
      convErr = conversionError("postTagCommits", s.numCommitsAfterTag);
    }
  }
  if (!isBlank(s.buildTime)) {
    // A converted build time clears the count's error, so only the last conversion's outcome is
    // returned; count "x" with time "5" reports nothing.
    convErr.reset();
    if (auto n = toNumber<int64_t>(s.buildTime)) {
      b.BuildTime = std::chrono::sys_seconds{std::chrono::seconds{*n}};
    } else {
      convErr = conversionError("time", s.buildTime);
    }
  }

  std::string dirty = s.isDirty;
  for (char& c : dirty) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only "1" marks a build dirty; "TRUE" lowercases to "true" and stays clean.
  b.Dirty = dirty == "1";

  // Untagged builds take the full hash as pre-release ("git-deadbeef"); tagged ones add the short
  // id only with commits after the tag, e.g. v2.0.3, abc1234, 3 commits, dirty gives
  // "v2.0.3-abc1234+3.dirty".
  b.short_ = b.TagVersion.empty() ? b.SourceControl : b.TagVersion;
  if (b.TagVersion.empty()) {
    b.Pre = b.CommitHash;
    b.short_ += "-" + b.Pre;
  } else if (b.PostTagCommits > 0) {
    b.Pre = b.CommitId;
    b.short_ += "-" + b.Pre;
  }
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = std::to_string(b.PostTagCommits) + (b.Dirty ? ".dirty" : "");
    b.short_ += "+" + b.Build;
  }

  // A canonical short version also discards any conversion error. Dots in the pre-release can add
  // fields, and only the first three are read; an overflowing number becomes 0.
  if (auto canon = CanonicalSemver(b.short_)) {
    auto fields = splitDots(*canon);
    b.Major = toNumber<uint64_t>(fields[0].substr(1)).value_or(0);
    b.Minor = toNumber<uint64_t>(fields[1]).value_or(0);
    // The patch field may carry the head of the pre-release, e.g. "3-rc"; the regex keeps only the
    // leading digits.
    static const re2::RE2 patchRe("^([0-9]+)(?:[-+](.*)?)?$");
    std::string digits;
    if (re2::RE2::PartialMatch(re2::StringPiece(fields[2].data(), fields[2].size()), patchRe, &digits)) {
      b.Patch = toNumber<uint64_t>(digits).value_or(0);
    }
    convErr.reset();
  }
  b.isDefined = true;
  return {std::move(b), std::move(convErr)};
}

std::string FormatTime(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor, not truncation, so negative instants fall on the previous day; the year is four digits
  // with a leading minus below zero. 86399 gives 1970-01-01 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{t - day};
  int y = static_cast<int>(ymd.year());
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC",
                     y >= 0 ? fmt::format("{:04}", y) : fmt::format("-{:04}", -y), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

std::string BuildInfo::Meta() const {
  std::string out;
  // Separate real and sudo lines appear only when the sudo user is set and differs from the build
  // user.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += fmt::format("Real Build User: {}\nSudo Build User: {}\n", RealBuildUser, BuildUser);
  } else {
    out += fmt::format("Build User: {}\n", BuildUser);
  }
  out += fmt::format("Build Time: {}\nBuild Host: {}\n", FormatTime(BuildTime), BuildHost);
  return out;
}

std::string BuildInfo::Detail() const {
  std::string out = fmt::format("{}\n\n", short_);
  out += fmt::format("====\nSource Control: {}\n", SourceControl);
  if (TagVersion.empty()) {
    out += fmt::format("Version: (Unversioned)\nCommit Hash: {}\n", CommitHash);
  } else if (PostTagCommits > 0) {
    out += fmt::format("Version Base: {}\nCommit Hash: {}\n", TagVersion, CommitHash);
  } else {
    out += fmt::format("Version: {}\n", TagVersion);
  }
  // With no tag, the count is said to run since the short commit id.
  out += fmt::format("# of Commits Since {}: {}\n", TagVersion.empty() ? CommitId : TagVersion, PostTagCommits);
  out += "Uncommitted/Unstaged Changes: ";
  out += Dirty ? "yes (dirty/monkeypatched build)\n" : "no (clean build)\n";
  if (!TagVersion.empty()) out += fmt::format("====\nMajor: {}\nMinor: {}\nPatch: {}\n", Major, Minor, Patch);
  out += "====\n";
  out += Meta();
  return out;
}

}  // namespace version
