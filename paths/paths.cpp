/*
 * Turns user-supplied paths into absolute, lexically cleaned ones and queries or creates them.
 * ExpandHome resolves a leading tilde through the password database, and RealPath adds the working
 * directory and Clean. The existence helpers then call stat on the result, which follows symlinks.
 * MakeDirIfNotExist builds on these to create missing directories. Every helper except Clean and
 * MakeDirIfNotExist writes the resolved path back into its argument.
 */
#include "paths/paths.hpp"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace paths {

const errs::Error ErrMaxSymlinkLevel("max symlink level met/exceeded");

std::string Clean(const std::string& abs) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop runs up to i == size so that the element after the last slash is seen.
  // "/a//b/./../c/" leaves the parts a and c and returns "/a/c".
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    std::string el = abs.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // ".." at the root has nothing to pop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(std::move(el));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& el : parts) out += "/" + el;
  return out.empty() ? "/" : out;
}

namespace {

errs::Result<std::string> homeOf(const std::string& name) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  int rc;
  for (;;) {
    if (name.empty()) {
      rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res);
    } else {
      rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    }
    // ERANGE means the buffer was too small. The buffer doubles from 16 KiB up to 1 MiB; after
    // that, ERANGE is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  // The lookup functions return the error number itself rather than setting errno.
  if (rc != 0) return errs::Fail(errs::FromErrno("user: lookup of '" + name + "'", rc));
  // A successful lookup with no entry means there is no such user.
  if (res == nullptr) {
    if (name.empty()) return errs::Fail("user: unknown userid " + std::to_string(geteuid()));
    return errs::Fail("user: unknown user " + name);
  }
  return std::string(pw.pw_dir);
}

}  // namespace

errs::Status ExpandHome(std::string& p) {
  if (p.empty()) return errs::Fail("empty path");
  if (p[0] != '~') return {};
  size_t slash = p.find('/');
  // For "~bob/docs" head is "~bob" and rest is "docs"; for "~" both the name and rest are empty.
  std::string head = slash == std::string::npos ? p : p.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : p.substr(slash + 1);
  auto home = homeOf(head.substr(1));
  if (!home) return std::unexpected(home.error());
  // A bare "~" gives "home/", whose trailing slash Clean drops.
  std::string joined = *home + "/" + rest;
  // The home directory from the database is expected to be absolute; a relative
  // one is still cleaned the same way, keeping it relative.
  if (!joined.empty() && joined[0] == '/') {
    p = Clean(joined);
  } else {
    // A home of "." with an empty rest cleans to "/", which is reported as ".".
    std::string c = Clean("/" + joined);
    p = c == "/" ? "." : c.substr(1);
  }
  return {};
}

errs::Status RealPath(std::string& p) {
  if (auto st = ExpandHome(p); !st) return st;
  if (!p.empty() && p[0] == '/') {
    p = Clean(p);
    return {};
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    // The argument is cleared when the working directory cannot be read.
    p.clear();
    return errs::Fail("getwd: " + ec.message());
  }
  p = Clean(cwd.string() + "/" + p);
  return {};
}

errs::Result<bool> RealPathExists(std::string& p) {
  if (auto st = RealPath(p); !st) return std::unexpected(st.error());
  struct stat sb {};
  if (stat(p.c_str(), &sb) == 0) return true;
  int e = errno;
  if (e == ENOENT) return false;
  return errs::Fail(errs::FromErrno("stat " + p, e));
}

errs::Result<ExistsStat> RealPathExistsStat(std::string& p) {
  auto ex = RealPathExists(p);
  if (!ex) return std::unexpected(ex.error());
  ExistsStat out;
  if (!*ex) return out;
  out.exists = true;
  struct stat sb {};
  // The path is stat-ed a second time to get its details, and a failure here is returned as an
  // error.
  if (stat(p.c_str(), &sb) != 0) return errs::Fail(errs::FromErrno("stat " + p, errno));
  out.st = sb;
  return out;
}

errs::Status MakeDirIfNotExist(std::string p) {
  std::string q = p;
  auto ex = RealPathExistsStat(q);
  bool resolved = true;
  if (ex) {
    if (ex->exists) {
      if (S_ISDIR(ex->st->st_mode)) return {};
      return errs::Fail("path " + q + " exists but is not a directory");
    }
  } else {
    // A failed status read of an existing path is returned; any other failure
    // (unresolvable path) falls through to creation with the path as given.
    std::string again = p;
    if (RealPath(again)) {
      struct stat sb {};
      // The path exists but could not be inspected the first time, so that first error is
      // returned.
      if (stat(again.c_str(), &sb) == 0) return std::unexpected(ex.error());
      q = again;
    } else {
      resolved = false;
    }
  }
  // An unresolvable path is created as given, which makes it relative to the working directory.
  const std::string& target = resolved ? q : p;
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return errs::Fail("mkdir " + target + ": " + ec.message());
  return {};
}

}  // namespace paths
