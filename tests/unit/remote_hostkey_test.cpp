// The host-key check of a peer: the configured list, the type name from the
// key's wire encoding, and the known-hosts files for a present, empty list.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/remote/hostkey.hpp"
#include "errs/errs.hpp"
#include "tests/unit/test_util.hpp"

namespace {

using logging::Level;
using KeyPtr = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

// The example configuration's ed25519 host key.
constexpr const char* kEd25519 = "AAAAC3NzaC1lZDI1NTE5AAAAIGZhl+a0go6Xw5vNRT/lRCWu94ye/GowPdKNzK8nY5+B";

// A failed import is only recorded as a test failure; the returned holder may then hold a null
// key, which ssh_key_free is handed on destruction.
KeyPtr importKey(const char* b64, ssh_keytypes_e type) {
  ssh_key k = nullptr;
  EXPECT_EQ(ssh_pki_import_pubkey_base64(b64, type, &k), SSH_OK);
  return KeyPtr(k, ssh_key_free);
}

// A fresh key pair's public half, and its Base64 text as the library
// writes it (independent of the code under test).
struct Generated {
  // A unique_ptr with a function-pointer deleter cannot be default-constructed, so the deleter is
  // given here, letting `Generated g;` compile.
  KeyPtr pub{nullptr, ssh_key_free};
  std::string b64;
};

// The public half is split off the generated pair and the private key is freed at once. The
// library-owned Base64 buffer is copied into `b64` before ssh_string_free_char releases it.
Generated generate(ssh_keytypes_e type, int bits) {
  ssh_key priv = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, bits, &priv), SSH_OK);
  ssh_key pub = nullptr;
  EXPECT_EQ(ssh_pki_export_privkey_to_pubkey(priv, &pub), SSH_OK);
  ssh_key_free(priv);
  char* text = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(pub, &text), SSH_OK);
  Generated g;
  g.pub = KeyPtr(pub, ssh_key_free);
  g.b64 = text;
  ssh_string_free_char(text);
  return g;
}

const Generated& rsaKey() {
  // Built once on first use and then shared, so every case that pins `rsaKey().b64` compares
  // against the very key it presents.
  static Generated g = generate(SSH_KEYTYPE_RSA, 2048);
  return g;
}
const Generated& edKey() {
  // An ed25519 key has a fixed size, so 0 is passed for the bit count.
  static Generated g = generate(SSH_KEYTYPE_ED25519, 0);
  return g;
}

// connStr is the name the log lines quote. Auth is emplaced so Hostkeys can take three states:
// nullopt (no list), an empty vector (a defined-empty list) or a filled list, each of which
// hostkeyCb treats differently.
conf::Remote peer(std::optional<std::vector<conf::Hostkey>> keys, logging::Logger* log) {
  conf::Remote r;
  r.Addr = "peer.example";
  r.Port = 22;
  r.connStr = "peer.example:22";
  r.Auth.emplace();
  r.Auth->Hostkeys = std::move(keys);
  r.log = log;
  return r;
}

}  // namespace

TEST(RemoteHostkey, Base64Vectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(conf::base64(c.in), c.out);
    // Each vector is checked in both directions, so encoding and decoding must be exact inverses,
    // padding included.
    EXPECT_EQ(conf::unbase64(c.out), c.in);
  }
  // Wrong padding counts, a character outside the alphabet and embedded space must all be refused
  // rather than skipped.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zm 9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(conf::unbase64(bad));
  }
}

TEST(RemoteHostkey, WireKeyGivesTheEncodingsHeadAndItsBase64) {
  auto ed = importKey(kEd25519, SSH_KEYTYPE_ED25519);
  // wireKey yields the type name at the head of the key's wire encoding and the Base64 of the
  // whole encoding. That Base64 must equal the text the key was imported from.
  auto wk = conf::wireKey(ed.get());
  ASSERT_TRUE(wk) << wk.error().Text();
  EXPECT_EQ(wk->type, "ssh-ed25519");
  EXPECT_EQ(wk->b64, kEd25519);

  // An RSA key is "ssh-rsa", whatever signature algorithm a session uses.
  auto rsa = conf::wireKey(rsaKey().pub.get());
  ASSERT_TRUE(rsa) << rsa.error().Text();
  EXPECT_EQ(rsa->type, "ssh-rsa");
  // Compared with the library's own export, so wireKey's encoding matches it byte for byte.
  EXPECT_EQ(rsa->b64, rsaKey().b64);

  // A null key yields an error rather than an empty result.
  EXPECT_FALSE(conf::wireKey(nullptr));
}

TEST(RemoteHostkey, ConfiguredListDecides) {
  const std::string ed = edKey().b64;
  const std::string rsa = rsaKey().b64;
  const std::string other = kEd25519;
  struct Case {
    std::string name;
    std::optional<std::vector<conf::Hostkey>> keys;
    const Generated* presented;
    std::optional<errs::Error> want;  // none: accepted
    std::vector<std::pair<Level, std::string>> logs;
  } cases[] = {
      {"no list refuses every key",
       std::nullopt,
       &edKey(),
       errs::ErrBadHkType,
       {{Level::Debug, "conf.Remote.hostkeyCb: Host key for 'peer.example:22' can validate against 0 key types."},
        {Level::Warning,
         "conf.Remote.hostkeyCb: Remote 'peer.example:22' sent an unmatched host key type 'ssh-ed25519'; INVALID."}}},
      {"matching ed25519 key",
       std::vector<conf::Hostkey>{{"ssh-rsa", rsa}, {"ssh-ed25519", other}, {"ssh-ed25519", ed}},
       &edKey(),
       std::nullopt,
       {{Level::Debug, "conf.Remote.hostkeyCb: Host key for 'peer.example:22' can validate against 2 key types."},
        {Level::Debug, "conf.Remote.hostkeyCb:  Remote 'peer.example:22' returned a ssh-ed25519 hostkey: '" + ed + "'"},
        {Level::Debug, "conf.Remote.hostkeyCb: Verifying 'peer.example:22' against 2 'ssh-ed25519' host keys."},
        {Level::Debug,
         "conf.Remote.hostkeyCb: Found matched hostkey for 'peer.example:22' with type 'ssh-ed25519'; VALID."}}},
      {"other key of a configured type",
       std::vector<conf::Hostkey>{{"ssh-ed25519", other}},
       &edKey(),
       conf::ErrHostkeyMismatch,
       {{Level::Warning,
         "conf.Remote.hostkeyCb: Could not verify any known host key for 'peer.example:22' with key type "
         "'ssh-ed25519'; INVALID."}}},
      {"matching RSA key under ssh-rsa", std::vector<conf::Hostkey>{{"ssh-rsa", rsa}}, &rsaKey(), std::nullopt, {}},
      {"RSA key pinned only as rsa-sha2-256",
       std::vector<conf::Hostkey>{{"rsa-sha2-256", rsa}, {"rsa-sha2-512", rsa}},
       &rsaKey(),
       errs::ErrBadHkType,
       {{Level::Warning,
         "conf.Remote.hostkeyCb: Remote 'peer.example:22' sent an unmatched host key type 'ssh-rsa'; INVALID."}}},
      {"key of a type not pinned", std::vector<conf::Hostkey>{{"ssh-ed25519", ed}}, &rsaKey(), errs::ErrBadHkType, {}},
  };
  // Key types are counted without duplicates: the matching case pins ssh-rsa once and ssh-ed25519
  // twice, logging 2 types and then 2 ed25519 keys to try. A presented RSA key's type is always
  // "ssh-rsa", so a list naming only rsa-sha2-256 or rsa-sha2-512 refuses it as an unpinned type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordingLogger log;
    conf::Remote r = peer(c.keys, &log);
    int asked = 0;
    // The known-hosts callback counts its calls and would accept, so any call on these paths shows
    // up only in `asked`.
    auto st = conf::hostkeyCb(r, "peer.example:22", "192.0.2.7:22", c.presented->pub.get(), [&asked] {
      ++asked;
      return SSH_KNOWN_HOSTS_OK;
    });
    EXPECT_EQ(asked, 0);  // a configured or absent list never reads the known-hosts files
    if (c.want) {
      ASSERT_FALSE(st);
      // The error must be equal to the expected sentinel, not merely carry a similar message.
      EXPECT_TRUE(st.error() == *c.want) << st.error().Text();
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
    // Whatever the verdict, the check first logs the connection name and the address actually
    // reached.
    EXPECT_TRUE(log.Has(Level::Debug,
                        "conf.Remote.hostkeyCb: Verifying host key for 'peer.example:22' (host 'peer.example:22', "
                        "'192.0.2.7:22')."))
        << log.All();
    for (const auto& [lvl, msg] : c.logs) EXPECT_TRUE(log.Has(lvl, msg)) << msg << "\n" << log.All();
  }
}

TEST(RemoteHostkey, EmptyListAsksTheKnownHostsFiles) {
  // Unknown covers a host absent from the files, Changed a host known with other keys, and Other a
  // failure to read the files at all.
  enum class Want { Accept, Unknown, Changed, Other };
  const std::string notIn =
      "conf.Remote.hostkeyCb: The ssh-ed25519 hostkey of 'peer.example:22' is not in the known-hosts files; INVALID.";
  const std::string differs =
      "conf.Remote.hostkeyCb: The ssh-ed25519 hostkey of 'peer.example:22' differs from the keys the known-hosts "
      "files hold for it; INVALID.";
  struct Case {
    ssh_known_hosts_e verdict;
    Want want;
    Level lvl;
    std::string msg;
  } cases[] = {
      {SSH_KNOWN_HOSTS_OK, Want::Accept, Level::Debug,
       "conf.Remote.hostkeyCb: Found the ssh-ed25519 hostkey of 'peer.example:22' in the known-hosts files; VALID."},
      {SSH_KNOWN_HOSTS_NOT_FOUND, Want::Unknown, Level::Warning, notIn},
      {SSH_KNOWN_HOSTS_UNKNOWN, Want::Unknown, Level::Warning, notIn},
      {SSH_KNOWN_HOSTS_CHANGED, Want::Changed, Level::Warning, differs},
      {SSH_KNOWN_HOSTS_OTHER, Want::Changed, Level::Warning, differs},
      {SSH_KNOWN_HOSTS_ERROR, Want::Other, Level::Warning,
       "conf.Remote.hostkeyCb: Could not read the known-hosts files for 'peer.example:22'; INVALID."},
  };
  // NOT_FOUND and UNKNOWN both map to ErrHostkeyUnknown, and CHANGED and OTHER both map to
  // ErrHostkeyChanged. ERROR must give an error that is neither of these.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    testutil::RecordingLogger log;
    // An empty vector, unlike nullopt, sends the check to the known-hosts files.
    conf::Remote r = peer(std::vector<conf::Hostkey>{}, &log);
    int asked = 0;
    auto st = conf::hostkeyCb(r, "peer.example:22", "192.0.2.7:22", edKey().pub.get(), [&] {
      ++asked;
      return c.verdict;
    });
    // The files are consulted exactly once per check, whatever their verdict.
    EXPECT_EQ(asked, 1);
    switch (c.want) {
      case Want::Accept:
        EXPECT_TRUE(st) << st.error().Text();
        break;
      case Want::Unknown:
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error() == conf::ErrHostkeyUnknown) << st.error().Text();
        break;
      case Want::Changed:
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error() == conf::ErrHostkeyChanged) << st.error().Text();
        break;
      case Want::Other:
        ASSERT_FALSE(st);
        EXPECT_FALSE(st.error() == conf::ErrHostkeyUnknown || st.error() == conf::ErrHostkeyChanged);
        break;
    }
    EXPECT_TRUE(log.Has(Level::Debug,
                        "conf.Remote.hostkeyCb: Connection 'peer.example:22' has a defined-empty hostkey set; "
                        "checking the known-hosts files."))
        << log.All();
    EXPECT_TRUE(log.Has(c.lvl, c.msg)) << log.All();
  }
}

TEST(RemoteHostkey, BannerIsLogged) {
  testutil::RecordingLogger log;
  conf::Remote r = peer(std::nullopt, &log);
  // The banner is accepted and logged verbatim, newlines included, after the connection name.
  EXPECT_TRUE(conf::bannerCb(r, "Authorised use only.\nLine two"));
  EXPECT_TRUE(log.Has(Level::Debug,
                      "conf.Remote.bannerCb: Remote 'peer.example:22' returned banner:\nAuthorised use "
                      "only.\nLine two"))
      << log.All();
}
