/*
 * Prepares authentication records for SSH use. setup fills a record's login user, key list, host
 * keys and timeout from a default record and the process's user, then canonicalises the key paths.
 * toSshAuth loads each listed key file into a libssh key, and toHkTypeSlice turns host-key types
 * into an algorithm list. The process's user comes from a replaceable look-up function kept behind
 * a mutex, so replacing it and calling it may happen on different threads.
 */
#include "cmd/qv_roradere/conf/funcs_auth.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "cmd/qv_roradere/conf/consts.hpp"
#include "cmd/qv_roradere/conf/dump.hpp"
#include "cmd/qv_roradere/conf/parse.hpp"
#include "paths/paths.hpp"

namespace conf {
namespace {

// The buffer starts at 16384 bytes and doubles on ERANGE while below 1 MiB: 16384, 32768, …
// 1048576. After that, a further ERANGE leaves the loop and becomes the error. A zero return with
// no entry means the uid is unknown.
errs::Result<processUser> passwdLookup() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  int rc;
  for (;;) {
    rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (rc != 0) return errs::Fail(errs::FromErrno("user: lookup of uid " + std::to_string(geteuid()), rc));
  if (res == nullptr) return errs::Fail("user: unknown userid " + std::to_string(geteuid()));
  return processUser{pw.pw_name, pw.pw_dir};
}

std::mutex lookupMu;
// A function-local static, so the default is in place on first use. Callers hold lookupMu around
// every read or write.
UserLookup& lookupFn() {
  static UserLookup fn = passwdLookup;
  return fn;
}

// Never supplies a passphrase; records that one was asked for.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  // Failing the callback makes the import fail instead of prompting. The flag lets toSshAuth tell
  // a protected key from a malformed one.
  return -1;
}

void ensureLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { (void)ssh_init(); });
}

}  // namespace

// An empty fn restores the password-database look-up, so the stored function is never empty.
UserLookup SetUserLookup(UserLookup fn) {
  std::lock_guard<std::mutex> g(lookupMu);
  UserLookup prev = std::move(lookupFn());
  lookupFn() = fn ? std::move(fn) : UserLookup(passwdLookup);
  return prev;
}

// The function is copied under the lock but called outside it, so a slow look-up does not block
// SetUserLookup. A replacement made meanwhile does not affect this call.
errs::Result<processUser> lookupProcessUser() {
  UserLookup fn;
  {
    std::lock_guard<std::mutex> g(lookupMu);
    fn = lookupFn();
  }
  return fn();
}

errs::Status setup(Auth& a, logging::Logger& log, const Auth* def) {
  log.Debug("conf.Auth.setup: Setting up authentication.\nCurrent auth:\n{}\ndefaultAuth: {}", dumpAuth(&a, 1),
            dumpAuth(def, 1));
  // The look-up runs first, so its failure fails setup even when the record already names a user.
  auto cur = lookupProcessUser();
  if (!cur) {
    log.Err("conf.Auth.setup: Received error fetching current user: {}", cur.error().Text());
    return std::unexpected(cur.error());
  }
  // Example: a record without a user and a default whose user is "" ends with the process's user
  // name. Only a user still unset after both steps becomes defaultRemoteUser.
  if (!a.User && def != nullptr && def->User) {
    log.Debug("conf.Auth.setup: Auth user is nil; setting to default user '{}'.", *def->User);
    a.User = def->User;
  }
  if (a.User && a.User->empty()) {
    log.Debug("conf.Auth.setup: Auth user is defined but empty; setting as current runtime user '{}'.", cur->name);
    a.User = cur->name;
  }
  if (!a.User) {
    log.Debug("conf.Auth.setup: Auth user is nil; setting as root.");
    a.User = std::string(defaultRemoteUser);
  }

  // Keys are inherited when absent or empty, but only from a non-empty default list. An explicit
  // empty list with no usable default stays empty; only an absent one gets the built-in key.
  if ((!a.AuthKeys || a.AuthKeys->empty()) && def != nullptr && def->AuthKeys && !def->AuthKeys->empty()) {
    log.Debug("conf.Auth.setup: Auth keys are empty/nil; setting to {} default auth key(s).", def->AuthKeys->size());
    a.AuthKeys = def->AuthKeys;
  }
  if (!a.AuthKeys) a.AuthKeys = std::vector<std::string>{std::string(defaultAuthKey)};

  // Unlike keys, host keys are inherited only when absent, so an explicit empty list is kept.
  if (!a.Hostkeys && def != nullptr && def->Hostkeys && !def->Hostkeys->empty()) {
    log.Debug("conf.Auth.setup: Host keys are empty/nil; setting to {} default auth host key(s).",
              def->Hostkeys->size());
    a.Hostkeys = def->Hostkeys;
  }

  if (a.Timeout == 0 && def != nullptr && def->Timeout > 0) {
    log.Debug("conf.Auth.setup: Timeout is 0; setting to default auth key timeout of '{}'.",
              formatDuration(def->Timeout));
    a.Timeout = def->Timeout;
  }

  // On a failing path, the entries before it are already rewritten in place.
  for (std::string& p : *a.AuthKeys) {
    std::string canon = p;
    if (auto st = paths::RealPath(canon); !st) {
      log.Err("conf.Auth.setup: Received error canonizing auth key path '{}': {}", p, st.error().Text());
      return st;
    }
    p = std::move(canon);
  }
  log.Debug("conf.Auth.setup: Finished setting up auth.");
  return {};
}

errs::Result<sshAuthMethod> toSshAuth(const Auth& a, logging::Logger& log) {
  ensureLibssh();
  sshAuthMethod m;
  // An absent key list gives a method with no keys, not an error.
  if (!a.AuthKeys) return m;
  for (const std::string& path : *a.AuthKeys) {
    auto content = readFileBytes(path, 1u << 20, "file too large for a private key");
    if (!content) {
      log.Err("conf.Auth.toSshAuth: Error reading key file '{}': {}", path, content.error().Text());
      return std::unexpected(content.error());
    }
    bool asked = false;
    ssh_key key = nullptr;
    int rc = SSH_ERROR;
    // Content holding a NUL byte is never passed to libssh, because the C-string import would
    // parse only the part before it.
    if (content->find('\0') == std::string::npos) {
      rc = ssh_pki_import_privkey_base64(content->c_str(), nullptr, refusePassphrase, &asked, &key);
    }
    if (rc != SSH_OK || key == nullptr) {
      if (key != nullptr) ssh_key_free(key);
      errs::Error err(asked ? "parse key file " + path + ": the private key is passphrase-protected"
                            : "parse key file " + path + ": not an unencrypted private key in a known format");
      log.Err("conf.Auth.toSshAuth: Error parsing key file '{}': {}", path, err.Text());
      return std::unexpected(err);
    }
    m.paths.push_back(path);
    m.keys.emplace_back(key, ssh_key_free);
  }
  return m;
}

// An empty Hostkeys list gives an empty list, not unset. Example: ssh-ed25519, ssh-rsa,
// ssh-ed25519 yields ssh-ed25519, rsa-sha2-512, rsa-sha2-256, ssh-rsa.
std::optional<std::vector<std::string>> toHkTypeSlice(const Auth& a) {
  if (!a.Hostkeys) return std::nullopt;
  std::vector<std::string> out;
  auto listed = [&out](std::string_view t) { return std::find(out.begin(), out.end(), t) != out.end(); };
  for (const Hostkey& hk : *a.Hostkeys) {
    if (listed(hk.KeyType)) continue;
    if (hk.KeyType == "ssh-rsa") {
      // Each listed name counts as listed, so a later "rsa-sha2-256" entry
      // adds nothing and an earlier one keeps its place.
      for (const char* alg : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}) {
        if (!listed(alg)) out.emplace_back(alg);
      }
    } else {
      out.push_back(hk.KeyType);
    }
  }
  return out;
}

}  // namespace conf
