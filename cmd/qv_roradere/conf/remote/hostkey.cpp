/*
 * Checks the host key a peer presents. wireKey takes the key's wire encoding from the library as
 * Base64, decodes it, and reads the length-prefixed type name at its start; the Base64 of the
 * whole encoding is what gets compared. hostkeyCb groups the configured keys by type and accepts
 * only an exact match among the keys of the presented type. A configured but empty list hands the
 * decision to the known-hosts check. With no list at all the table is empty, so every key fails
 * with ErrBadHkType. bannerCb only logs the banner.
 */
#include "cmd/qv_roradere/conf/remote/hostkey.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/qv_roradere/conf/remote/logger.hpp"

namespace conf {

const errs::Error ErrHostkeyMismatch("host key matches none of the configured keys");
const errs::Error ErrHostkeyUnknown("host key not found in the known-hosts files");
const errs::Error ErrHostkeyChanged("host key differs from the keys in the known-hosts files");

// Uses the standard Base64 alphabet with '=' padding, four characters per three bytes. For
// example, 4 bytes give one full group and then a single left-over byte, written as two characters
// and "==", for 8 characters in all, which matches the reserve of (4+2)/3*4.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&in](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // The one or two left-over bytes go into the top of a 24-bit value, so the same shifts as the
    // full groups apply.
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Accepts only lengths that are a multiple of 4 and strips at most two trailing '='. Any other
// character, including '=' anywhere else, makes it fail.
std::optional<std::string> unbase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    int v = value(in[i]);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is emitted whenever 8 or more bits are held. Two
    // characters before "==" give 12 bits, so one byte is emitted and 4 bits are dropped. Only the
    // lowest bits+8 bits are read, so older bits shifting out of acc do no harm.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

errs::Result<WireKey> wireKey(const ssh_key key) {
  // The library gives the wire encoding only as Base64.
  char* text = nullptr;
  // A null key or a failed export both end here.
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || text == nullptr) {
    return errs::Fail("cannot encode the peer's host key");
  }
  auto bytes = unbase64(text);
  ssh_string_free_char(text);
  // string type-name, then the key's own fields.
  if (!bytes || bytes->size() < 4) return errs::Fail("malformed host key encoding");
  // The first 4 bytes are read as a big-endian length. For example, bytes 00 00 00 0b give n = 11,
  // and the type name is bytes 4 to 14.
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) n = n << 8 | static_cast<unsigned char>((*bytes)[k]);
  // A zero length, or a name running past the blob, is rejected. Since size is at least 4, size -
  // 4 cannot wrap.
  if (n == 0 || n > bytes->size() - 4) return errs::Fail("malformed host key encoding");
  return WireKey{bytes->substr(4, n), base64(*bytes)};
}

namespace {

// Key type name -> configured keys, in the order the types first appear.
using HostkeyTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Finds each key's type by a linear search. Types keep the order they first appear in, and
// duplicate keys are kept.
HostkeyTable buildValidHk(const std::vector<Hostkey>& keys) {
  HostkeyTable t;
  for (const Hostkey& hk : keys) {
    auto it = t.begin();
    while (it != t.end() && it->first != hk.KeyType) ++it;
    if (it == t.end()) {
      t.emplace_back(hk.KeyType, std::vector<std::string>{});
      it = t.end() - 1;
    }
    it->second.push_back(hk.Key);
  }
  return t;
}

// D5: a present, empty list is settled by the known-hosts files.
errs::Status checkKnownHosts(const Remote& r, logging::Logger& log, const WireKey& wk, const KnownHostsCheck& known) {
  // When no check function is given, the verdict counts as an error.
  ssh_known_hosts_e verdict = known ? known() : SSH_KNOWN_HOSTS_ERROR;
  switch (verdict) {
    case SSH_KNOWN_HOSTS_OK:
      (void)log.Debug("conf.Remote.hostkeyCb: Found the {} hostkey of '{}' in the known-hosts files; VALID.", wk.type,
                      r.connStr);
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      (void)log.Warning(
          "conf.Remote.hostkeyCb: The {} hostkey of '{}' differs from the keys the known-hosts files hold for it; "
          "INVALID.",
          wk.type, r.connStr);
      return errs::Fail(ErrHostkeyChanged);
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      (void)log.Warning("conf.Remote.hostkeyCb: The {} hostkey of '{}' is not in the known-hosts files; INVALID.",
                        wk.type, r.connStr);
      return errs::Fail(ErrHostkeyUnknown);
    // ERROR falls out of the switch to the failure after it, as does any verdict not listed.
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  (void)log.Warning("conf.Remote.hostkeyCb: Could not read the known-hosts files for '{}'; INVALID.", r.connStr);
  return errs::Fail("cannot check the host key against the known-hosts files");
}

}  // namespace

errs::Status hostkeyCb(const Remote& r, std::string_view hostname, std::string_view remote, const ssh_key key,
                       const KnownHostsCheck& known) {
  logging::Logger& log = loggerOf(r);
  // Null when there is no Auth or no Hostkeys. This keeps an absent list apart from a present,
  // empty one.
  const std::vector<Hostkey>* configured = r.Auth && r.Auth->Hostkeys ? &*r.Auth->Hostkeys : nullptr;
  HostkeyTable validHk;
  if (configured != nullptr) validHk = buildValidHk(*configured);
  (void)log.Debug("conf.Remote.hostkeyCb: Verifying host key for '{}' (host '{}', '{}').", r.connStr, hostname, remote);

  auto wk = wireKey(key);
  if (!wk) {
    (void)log.Warning("conf.Remote.hostkeyCb: Remote '{}' sent a host key that cannot be read: {}; INVALID.", r.connStr,
                      wk.error().Text());
    return std::unexpected(wk.error());
  }
  if (configured != nullptr && validHk.empty()) {
    (void)log.Debug(
        "conf.Remote.hostkeyCb: Connection '{}' has a defined-empty hostkey set; checking the known-hosts files.",
        r.connStr);
    (void)log.Debug("conf.Remote.hostkeyCb:  Remote '{}' returned a {} hostkey: '{}'", r.connStr, wk->type, wk->b64);
    return checkKnownHosts(r, log, *wk, known);
  }
  (void)log.Debug("conf.Remote.hostkeyCb: Host key for '{}' can validate against {} key types.", r.connStr,
                  validHk.size());
  (void)log.Debug("conf.Remote.hostkeyCb:  Remote '{}' returned a {} hostkey: '{}'", r.connStr, wk->type, wk->b64);

  // buildValidHk makes each type unique, so at most one entry can match.
  for (const auto& [type, keys] : validHk) {
    if (type != wk->type) continue;
    (void)log.Debug("conf.Remote.hostkeyCb: Verifying '{}' against {} '{}' host keys.", r.connStr, keys.size(), type);
    for (const std::string& k : keys) {
      if (k == wk->b64) {
        (void)log.Debug("conf.Remote.hostkeyCb: Found matched hostkey for '{}' with type '{}'; VALID.", r.connStr,
                        type);
        return {};
      }
    }
    (void)log.Warning(
        "conf.Remote.hostkeyCb: Could not verify any known host key for '{}' with key type '{}'; INVALID.", r.connStr,
        type);
    // A matching type with no equal key fails at once; other types are not tried.
    return errs::Fail(ErrHostkeyMismatch);
  }
  (void)log.Warning("conf.Remote.hostkeyCb: Remote '{}' sent an unmatched host key type '{}'; INVALID.", r.connStr,
                    wk->type);
  return errs::Fail(errs::ErrBadHkType);
}

// Always accepts: the banner is only logged.
errs::Status bannerCb(const Remote& r, std::string_view banner) {
  (void)loggerOf(r).Debug("conf.Remote.bannerCb: Remote '{}' returned banner:\n{}", r.connStr, banner);
  return {};
}

}  // namespace conf
