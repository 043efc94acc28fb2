// Recognising a peer: the host-key check at every handshake and the logging
// of the peer's banner. Both run on the thread that connects; they only read
// the peer's record.
#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// A host key of a configured type that equals none of the keys configured
// under that type.
extern const errs::Error ErrHostkeyMismatch;
// A peer whose host-key list is present and empty, and whose key is in
// neither known-hosts file.
extern const errs::Error ErrHostkeyUnknown;
// The same, with the known-hosts files holding other keys for the peer.
extern const errs::Error ErrHostkeyChanged;

// The verdict of the OpenSSH known-hosts files (the effective user's
// ~/.ssh/known_hosts, then /etc/ssh/ssh_known_hosts) on the key the peer
// presented; asked only for a peer with a present, empty host-key list.
using KnownHostsCheck = std::function<ssh_known_hosts_e()>;

// The key type name at the head of a public key's wire encoding and the
// standard Base64 text (with padding) of the whole encoding. An RSA key is
// "ssh-rsa" whichever signature algorithm was negotiated. Fails when the
// library cannot encode the key or the encoding is malformed.
struct WireKey {
  std::string type;
  std::string b64;
};
[[nodiscard]] errs::Result<WireKey> wireKey(const ssh_key key);

// Standard Base64 with padding, and back (none for text that is not).
[[nodiscard]] std::string base64(std::string_view bytes);
[[nodiscard]] std::optional<std::string> unbase64(std::string_view text);

// Decides whether the peer `r` may present `key`. `hostname` is the address
// as dialled, `remote` the peer's socket address as text. Success accepts the
// key; an error refuses it: errs::ErrBadHkType for a type the peer's list
// does not name (every type when there is no list), ErrHostkeyMismatch when
// no key of a named type matches, and for a present, empty list the verdict
// of `known` (ErrHostkeyUnknown, ErrHostkeyChanged, or an error naming the
// failure to read the files). Logs on r.log.
[[nodiscard]] errs::Status hostkeyCb(const Remote& r, std::string_view hostname, std::string_view remote,
                                     const ssh_key key, const KnownHostsCheck& known);

// Logs the peer's banner (debug). Never fails.
errs::Status bannerCb(const Remote& r, std::string_view banner);

}  // namespace conf
