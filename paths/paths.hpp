// Path helpers: "~" expansion, lexical absolutisation, existence checks and
// directory creation. Stateless; safe from any thread. Each helper rewrites
// its in-out argument with the resolved path on success.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "errs/errs.hpp"

namespace paths {

// Returned by no helper; declared for callers.
extern const errs::Error ErrMaxSymlinkLevel;

// Lexical normalisation of an absolute path: repeated separators collapsed,
// "." dropped, ".." removes the previous element (dropped right after the
// root), no trailing separator. "/" stays "/".
[[nodiscard]] std::string Clean(const std::string& abs);

// "~" or "~name" at the start becomes that account's home directory; a bare
// "~" is the home of the effective user. Empty path: "empty path".
[[nodiscard]] errs::Status ExpandHome(std::string& p);
// ExpandHome, then absolute and normalised (relative paths join the cwd).
[[nodiscard]] errs::Status RealPath(std::string& p);
// RealPath, then whether the path exists (following symlinks). A missing
// file, dangling link included, is false with success.
[[nodiscard]] errs::Result<bool> RealPathExists(std::string& p);

struct ExistsStat {
  bool exists = false;
  std::optional<struct stat> st;
};
[[nodiscard]] errs::Result<ExistsStat> RealPathExistsStat(std::string& p);

// Ensures a directory (with parents, mode 0777 & ~umask). Works on a copy.
[[nodiscard]] errs::Status MakeDirIfNotExist(std::string p);

}  // namespace paths
