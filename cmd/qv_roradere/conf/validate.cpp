/*
 * Checks a loaded Config against the rules for its fields and reports every failure at once.
 * validateConfig checks the top-level fields and passes each host to checkRemote, which calls
 * checkAuth and checkHostkey. Each failed rule adds one line to a Report, and its Result joins
 * those lines into one error. The path rules stat the named path, so their outcome depends on the
 * file system at the time of the call.
 */
#include "cmd/qv_roradere/conf/validate.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "cmd/qv_roradere/conf/consts.hpp"

namespace conf {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every dot starts a new label, so empty labels are kept: "a..b" gives "a", "", "b", and "" gives
// one empty label, which hostLabel refuses.
std::vector<std::string_view> splitLabels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// A letter or digit followed by at most 62 letters, digits or hyphens.
bool hostLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || !isAlnum(l[0])) return false;
  return std::all_of(l.begin() + 1, l.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

// A trailing dot leaves an empty last label, so "host." fails here while fqdn accepts it.
bool hostnameRfc1123(std::string_view s) {
  auto labels = splitLabels(s);
  return std::all_of(labels.begin(), labels.end(), hostLabel);
}

bool ipAddress(std::string_view s) {
  std::string z(s);
  // inet_pton reads a C string that would end at an embedded NUL, so text holding one is refused
  // before the call.
  if (z.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// One trailing dot is dropped, at least two labels are needed, and the last must start with a
// letter and hold only letters and digits: "a.example.com" passes, while "a.b.c1-d" fails on the
// hyphen.
bool fqdn(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  auto labels = splitLabels(s);
  if (labels.size() < 2) return false;
  std::string_view tld = labels.back();
  if (tld.empty() || tld.size() > 63 || !isAlpha(tld[0])) return false;
  if (!std::all_of(tld.begin() + 1, tld.end(), isAlnum)) return false;
  return std::all_of(labels.begin(), labels.end() - 1, hostLabel);
}

bool blank(const std::string& p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// stat(2) of `p`: 0 and the status, or the errno (EINVAL for an embedded NUL,
// which the system could never be handed).
int statOf(const std::string& p, struct stat& st) {
  if (p.find('\0') != std::string::npos) return EINVAL;
  if (stat(p.c_str(), &st) == 0) return 0;
  return errno;
}

// Collects one message per failed rule, in the order the checks ran. Result succeeds when none was
// added.
class Report {
 public:
  void Fail(const std::string& path, std::string_view field, std::string_view tag) {
    lines_.push_back("Key: '" + path + "' Error:Field validation for '" + std::string(field) + "' failed on the '" +
                     std::string(tag) + "' tag");
  }
  [[nodiscard]] errs::Status Result() const {
    if (lines_.empty()) return {};
    std::string text;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text += "\n";
      text += lines_[i];
    }
    return errs::Fail(text);
  }

 private:
  std::vector<std::string> lines_;
};

// An empty field fails only "required" and its other rule is not tried, so each field yields at
// most one line.
void checkHostkey(Report& r, const std::string& p, const Hostkey& hk) {
  if (hk.KeyType.empty()) {
    r.Fail(p + ".KeyType", "KeyType", "required");
  } else if (!ruleHostkeyType(hk.KeyType)) {
    r.Fail(p + ".KeyType", "KeyType", "oneof");
  }
  if (hk.Key.empty()) {
    r.Fail(p + ".Key", "Key", "required");
  } else if (!ruleBase64(hk.Key)) {
    r.Fail(p + ".Key", "Key", "base64");
  }
}

// A present but empty AuthKeys list passes. The index goes into both the key path and the field
// name, as in "Config.Auth.AuthKeys[2]" with field "AuthKeys[2]".
void checkAuth(Report& r, const std::string& p, const Auth& a) {
  if (!a.User) r.Fail(p + ".User", "User", "required");
  if (!a.AuthKeys) {
    r.Fail(p + ".AuthKeys", "AuthKeys", "required");
  } else {
    for (size_t i = 0; i < a.AuthKeys->size(); ++i) {
      std::string idx = "AuthKeys[" + std::to_string(i) + "]";
      if (!ruleFile((*a.AuthKeys)[i])) r.Fail(p + "." + idx, idx, "file");
    }
  }
  if (a.Hostkeys) {
    for (size_t i = 0; i < a.Hostkeys->size(); ++i) {
      checkHostkey(r, p + ".Hostkeys[" + std::to_string(i) + "]", (*a.Hostkeys)[i]);
    }
  }
}

void checkRemote(Report& r, const std::string& p, const Remote& h) {
  if (h.Addr.empty()) {
    r.Fail(p + ".Addr", "Addr", "required");
  } else if (!ruleAddress(h.Addr)) {
    r.Fail(p + ".Addr", "Addr", "hostname_rfc1123|ip|fqdn");
  }
  // Port has no optional, so 0 stands for a missing port.
  if (h.Port == 0) r.Fail(p + ".Port", "Port", "required");
  if (!h.Auth) {
    r.Fail(p + ".Auth", "Auth", "required");
  } else {
    checkAuth(r, p + ".Auth", *h.Auth);
  }
  if (h.RemoteSync && !ruleFilePath(*h.RemoteSync)) r.Fail(p + ".RemoteSync", "RemoteSync", "filepath");
}

}  // namespace

bool ruleAddress(std::string_view s) { return hostnameRfc1123(s) || ipAddress(s) || fqdn(s); }

// The length must be a positive multiple of 4, so s[size-2] exists. Up to two trailing '=' are
// left out of the character check: "abcd" and "ab==" pass, while "a=bc" fails.
bool ruleBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  auto b64 = [](char c) { return isAlnum(c) || c == '+' || c == '/'; };
  size_t pad = 0;
  if (s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    if (!b64(s[i])) return false;
  }
  return true;
}

// stat follows links, so a link to a regular file passes. A path that cannot be stat'd fails.
bool ruleFile(const std::string& p) {
  struct stat st {};
  return statOf(p, st) == 0 && !S_ISDIR(st.st_mode);
}

// An existing non-directory passes. A path that cannot be stat'd still passes unless it is blank,
// ends in "/" or holds a NUL: a missing "/usr/bin/nosuch" passes, "/tmp/" fails. blank is true for
// "", which keeps p.back() off an empty string.
bool ruleFilePath(const std::string& p) {
  struct stat st {};
  int e = statOf(p, st);
  if (e == 0) return !S_ISDIR(st.st_mode);
  if (blank(p) || p.back() == '/' || e == EINVAL) return false;
  return true;
}

// Besides an existing directory, only a path ending in "/" passes: a missing "/srv/jail/" passes,
// while "/srv/jail" fails when missing or not a directory.
bool ruleDirPath(const std::string& p) {
  struct stat st {};
  int e = statOf(p, st);
  if (e == 0 && S_ISDIR(st.st_mode)) return true;
  if (blank(p) || e == EINVAL) return false;
  return p.back() == '/';
}

bool ruleHostkeyType(std::string_view s) {
  return std::find(validHostkeyTypes.begin(), validHostkeyTypes.end(), s) != validHostkeyTypes.end();
}

// Only Groups is required; the other fields are checked only when present, and every check runs
// instead of stopping at the first failure.
errs::Status validateConfig(const Config& c) {
  Report r;
  if (c.UserShell && !ruleFilePath(*c.UserShell)) r.Fail("Config.UserShell", "UserShell", "filepath");
  if (c.Chroot && !ruleDirPath(*c.Chroot)) r.Fail("Config.Chroot", "Chroot", "dirpath");
  if (!c.Groups) r.Fail("Config.Groups", "Groups", "required");
  if (c.Auth) checkAuth(r, "Config.Auth", *c.Auth);
  if (c.Hosts) {
    for (size_t i = 0; i < c.Hosts->size(); ++i) {
      checkRemote(r, "Config.Hosts[" + std::to_string(i) + "]", (*c.Hosts)[i]);
    }
  }
  return r.Result();
}

}  // namespace conf
