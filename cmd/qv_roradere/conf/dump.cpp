/*
 * Renders configuration records as indented text for debug output, one named field per line. Small
 * helpers turn optional values into quoted text or "<absent>", so an absent field and an empty one
 * read differently. dumpConfig calls dumpAuth for the default authentication and dumpRemotes for
 * the hosts; dumpRemotes calls dumpRemote for each host, which nests that host's Auth one level
 * deeper.
 */
#include "cmd/qv_roradere/conf/dump.hpp"

#include <fmt/format.h>

#include "cmd/qv_roradere/conf/funcs_auth.hpp"
#include "cmd/qv_roradere/conf/parse.hpp"
#include "pwgenerator/pwgenerator.hpp"

namespace conf {
namespace {

// Two spaces per level: indent 2 gives four spaces.
std::string pad(int indent) { return std::string(static_cast<size_t>(indent) * 2, ' '); }

// Quotes are added around the text, but the text itself is not escaped.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "<absent>"; }

// Octal with a "0o" prefix: 0660 prints as "0o660".
std::string mode(const std::optional<uint32_t>& m) { return m ? fmt::format("0o{:o}", *m) : "<absent>"; }

// Example: a list of a and b prints as "['a', 'b']"; an empty list prints as "[]".
std::string list(const std::optional<std::vector<std::string>>& l) {
  if (!l) return "<absent>";
  std::string out = "[";
  for (size_t i = 0; i < l->size(); ++i) out += (i ? ", '" : "'") + (*l)[i] + "'";
  return out + "]";
}

std::string perms(const Perms& p) { return "files " + mode(p.FileMode) + ", dirs " + mode(p.DirMode); }

}  // namespace

// Ends without a line break after Timeout; callers add one where needed.
std::string dumpAuth(const Auth* a, int indent) {
  if (a == nullptr) return "<none>";
  std::string p = pad(indent), out;
  out += p + "User: " + opt(a->User) + "\n";
  out += p + "AuthKeys: " + list(a->AuthKeys) + "\n";
  if (!a->Hostkeys) {
    out += p + "Hostkeys: <absent>\n";
  } else {
    // The host-key count is followed by one "  - type key" line for each key.
    out += p + fmt::format("Hostkeys: ({})\n", a->Hostkeys->size());
    for (const Hostkey& hk : *a->Hostkeys) out += p + "  - " + hk.KeyType + " " + hk.Key + "\n";
  }
  out += p + "Timeout: " + formatDuration(a->Timeout);
  return out;
}

std::string dumpRemote(const Remote& r, int indent) {
  std::string p = pad(indent), out;
  out += p + "Addr: '" + r.Addr + "'\n";
  out += p + fmt::format("Port: {}\n", r.Port);
  out += p + "connStr: '" + r.connStr + "'\n";
  out += p + "RemoteSync: " + opt(r.RemoteSync) + "\n";
  out += p + fmt::format("SshOnly: {}\n", r.SshOnly);
  out += p + fmt::format("UseSudo: {}\n", r.UseSudo);
  // The SSH line appears only when a client configuration exists. An absent hostKeyAlgos means the
  // library's own list is used.
  if (r.cfg) {
    std::string algos = "<library default>";
    if (r.cfg->hostKeyAlgos) {
      algos.clear();
      for (const auto& a : *r.cfg->hostKeyAlgos) algos += (algos.empty() ? "" : ",") + a;
    }
    out += p + fmt::format("SSH: user '{}', {} key(s), host-key algorithms {}, connect timeout {}\n", r.cfg->user,
                           r.cfg->auth.keys.size(), algos, formatDuration(r.cfg->connectTimeout));
  }
  out += p + "Auth:";
  // A nested Auth gets one more level of indent than the remote's own fields.
  out += r.Auth ? "\n" + dumpAuth(&*r.Auth, indent + 1) : " <absent>";
  return out;
}

std::string dumpRemotes(const std::optional<std::vector<Remote>>& hosts) {
  if (!hosts) return "<absent>";
  // Absent and empty host lists are told apart.
  if (hosts->empty()) return "<empty>";
  std::string out;
  for (size_t i = 0; i < hosts->size(); ++i) {
    if (i > 0) out += "\n";
    // Each host starts with its index, such as "[0]", followed by its fields at indent 1. Hosts
    // are separated by a line break, with none after the last.
    out += fmt::format("[{}]\n", i) + dumpRemote((*hosts)[i], 1);
  }
  return out;
}

std::string dumpConfig(const Config& c) {
  std::string out;
  if (!c.PwGenOpts) {
    out += "PwGenOpts: <absent>\n";
  } else {
    const auto& g = *c.PwGenOpts;
    out += fmt::format(
        "PwGenOpts: alpha {} numeric {} symbols {} extended {}; counts upper {} lower {} numbers {} symbols {} "
        "extended {}; disabled '{}'; length {}-{}; count {}\n",
        g.Alpha, g.Numeric, g.Symbols, g.ExtendedSymbols, g.CountUpper, g.CountLower, g.CountNumbers, g.CountSymbols,
        g.CountExtended, pwgenerator::String(g.DisabledChars), g.LengthMin, g.LengthMax, g.Count);
  }
  // ValidUname is shown by its pattern text.
  out += "ValidUname: " + (c.ValidUname ? "'" + c.ValidUname->pattern() + "'" : std::string("<absent>")) + "\n";
  out += "UserShell: " + opt(c.UserShell) + "\n";
  out += "GECOS: " + opt(c.GECOS) + "\n";
  out += "Modes: " + perms(c.Modes) + "\n";
  out += "Chroot: " + opt(c.Chroot) + "\n";
  out += "ChrootModes: " + (c.ChrootModes ? perms(*c.ChrootModes) : std::string("<absent>")) + "\n";
  out += "Groups: " + list(c.Groups) + "\n";
  out += "AdminGroups: " + list(c.AdminGroups) + "\n";
  out += "ExportGroups: " + list(c.ExportGroups) + "\n";
  out += "Auth:";
  out += c.Auth ? "\n" + dumpAuth(&*c.Auth, 1) + "\n" : " <absent>\n";
  out += "Hosts:\n" + dumpRemotes(c.Hosts);
  return out;
}

}  // namespace conf
