/*
 * Tests for how the conf module loads a configuration record and sets it up. The Keys fixture runs
 * ssh-keygen once per suite to build a shared temporary directory of private keys: plain ones,
 * passphrase-protected ones, a garbage file and a truncated file. FakeUser swaps the process-user
 * look-up for as long as the guard lives. Most tests pass text to NewConfigBytes or NewConfig with
 * a suffix hint, then check the resulting Config, each host's Auth and prepared SSH state, and the
 * exact lines recorded by RecLogger. Lower-level tests call setup, toHkTypeSlice and toSshAuth
 * directly on an Auth.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cmd/qv_roradere/conf/consts.hpp"
#include "cmd/qv_roradere/conf/funcs_auth.hpp"
#include "cmd/qv_roradere/conf/funcs_config.hpp"
#include "cmd/qv_roradere/conf/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/parse.hpp"
#include "config_test_util.hpp"

namespace conf {
namespace {

using conftest::RecLogger;
using logging::Level;

// Used only as an opaque host-key value: it goes into the DefaultAuth host-key list and is
// compared back by equality in defKeys.
constexpr const char* kEd1 = "AAAAC3NzaC1lZDI1NTE5AAAAII0pYlEdjgBUUSIrw1De1zVNAiPrmWSSUdSd1WlBtsJk";
// Scale for timeouts: a Timeout written as "10s" is expected as 10 * kSec, while a bare integer
// such as Timeout = 5 is expected unchanged as 5.
constexpr int64_t kSec = 1'000'000'000;

// Private keys made once with ssh-keygen for the whole suite.
class Keys : public testing::Test {
 protected:
  // Runs once before the first Keys test. An ASSERT_TRUE failure returns from this function early,
  // so the keys after it are never made and their tests fail on missing files. -N '' gives no
  // passphrase and -N secret gives the encrypted variants; -m PEM and -m PKCS8 select those
  // private-key file formats.
  static void SetUpTestSuite() {
    dir = new conftest::TempDir();
    const std::string d = dir->path();
    const std::string gen = "ssh-keygen -q -C '' ";
    ASSERT_TRUE(conftest::Sh(gen + "-t ed25519 -N '' -f " + d + "/ok_ed25519"));
    ASSERT_TRUE(conftest::Sh(gen + "-t ecdsa -N '' -f " + d + "/ok_ecdsa"));
    ASSERT_TRUE(conftest::Sh(gen + "-t rsa -b 2048 -m PEM -N '' -f " + d + "/ok_rsa_pem"));
    ASSERT_TRUE(conftest::Sh(gen + "-t ed25519 -N secret -f " + d + "/enc_ed25519"));
    ASSERT_TRUE(conftest::Sh(gen + "-t rsa -b 2048 -m PEM -N secret -f " + d + "/enc_rsa_pem"));
    ASSERT_TRUE(conftest::Sh(gen + "-t ecdsa -m PKCS8 -N secret -f " + d + "/enc_pkcs8"));
    // garbage and truncated are the malformed inputs for PrivateKeyFiles.
    dir->write("garbage", "this is not a key\n");
    std::ifstream in(d + "/ok_ed25519");
    std::stringstream ss;
    ss << in.rdbuf();
    // Keeps the first half of the ok_ed25519 bytes; for example, a 400-byte file would give a
    // 200-byte truncated copy.
    dir->write("truncated", ss.str().substr(0, ss.str().size() / 2));
  }
  // Resetting dir to nullptr means K cannot reach a deleted TempDir after the suite ends.
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Absolute path of a file in the suite directory; it is only usable between SetUpTestSuite and
  // TearDownTestSuite.
  static std::string K(const std::string& name) { return dir->path() + "/" + name; }

  static conftest::TempDir* dir;
};
conftest::TempDir* Keys::dir = nullptr;

// Replaces the look-up of the process's user for one test.
struct FakeUser {
  // The installed look-up returns u on every call, so a RemoteUser of "" resolves to u's name, for
  // example 'svc'.
  explicit FakeUser(processUser u) {
    SetUserLookup([u]() -> errs::Result<processUser> { return u; });
  }
  // Accepts any look-up, including one that returns an error, as
  // BuiltInUserKeyAndTimeoutWithoutADefault uses.
  explicit FakeUser(UserLookup fn) { SetUserLookup(std::move(fn)); }
  // Passes nullptr to SetUserLookup so the fake look-up does not stay installed after the test;
  // the guard must outlive every setup call it is meant to affect.
  ~FakeUser() { SetUserLookup(nullptr); }
};

// Home directory of the effective user, taken from the password database; the built-in auth key
// path is expected under it.
std::string euidHome() { return getpwuid(geteuid())->pw_dir; }

// suffixOf keeps the leading dot and the case as written. Only lower-case known suffixes narrow
// the list, so .JSON, .txt, no suffix, and a dot in a directory name (/x.d/config) all fall back
// to every syntax. .ini and .conf map to TOML, and a bare ".toml" path still counts as that
// suffix.
TEST(ConfigSyntax, SuffixPicksTheSyntaxes) {
  using S = Syntax;
  // The order matters: when every syntax is tried, NewConfigBytes numbers its parsers from this
  // order, so TOML is parser #3 in the logs.
  const std::vector<S> all = {S::JSON, S::XML, S::TOML, S::YAML};
  struct Case {
    std::string path;
    std::string sfx;
    std::vector<S> want;
  };
  const Case cases[] = {
      {"/etc/qv_roradere/config.ini", ".ini", {S::TOML}},
      {"/x/c.json", ".json", {S::JSON}},
      {"/x/c.xml", ".xml", {S::XML}},
      {"/x/c.yml", ".yml", {S::YAML}},
      {"/x/c.yaml", ".yaml", {S::YAML}},
      {"/x/c.toml", ".toml", {S::TOML}},
      {"/x/c.conf", ".conf", {S::TOML}},
      {"/x/config.JSON", ".JSON", all},
      {"/x.d/config", "", all},
      {"/x/config", "", all},
      {"/x/c.txt", ".txt", all},
      {".toml", ".toml", {S::TOML}},
      {"", "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(suffixOf(c.path), c.sfx);
    EXPECT_EQ(syntaxesFor(suffixOf(c.path)), c.want);
  }
}

// When the hint names one syntax, only that parser runs, and a decode failure gives ErrBadConf.
// Otherwise the parsers are tried in order and the first that decodes wins, even if validation
// then fails. For example, "Groups = [\"backup\"]\n" is 20 bytes; it fails JSON and XML and
// succeeds on parser #3. An empty document also first decodes as TOML, then fails the required
// Groups check.
TEST(ConfigLoad, SyntaxIsFoundByTryingInOrder) {
  struct Case {
    const char* name;
    std::string doc;
    std::string hint;
    std::string wantErr;  // empty: loads
    std::vector<std::string> debugLines;
  };
  // Validation messages name the struct field path 'Config.Groups', not the key as written in the
  // document.
  const std::string valReq = "Key: 'Config.Groups' Error:Field validation for 'Groups' failed on the 'required' tag";
  const Case cases[] = {
      {"json under .ini",
       R"({"groups": ["backup"]})",
       "/etc/qv_roradere/config.ini",
       errs::ErrBadConf.Text(),
       {"conf.NewConfigBytes: Parsing config via 1 parsers'.", "conf.NewConfigBytes: Parsing guess #1..."}},
      {"toml without suffix",
       "Groups = [\"backup\"]\n",
       "",
       "",
       {"conf.NewConfigBytes: Parsing 20 config bytes with sfxHint ''.",
        "conf.NewConfigBytes: Parsing config via 4 parsers'.", "conf.NewConfigBytes: Succeeded on parser #3."}},
      {"json under capital suffix",
       R"({"groups": ["backup"]})",
       "config.JSON",
       "",
       {"conf.NewConfigBytes: Succeeded on parser #1."}},
      {"empty file without suffix", "", "", valReq, {"conf.NewConfigBytes: Succeeded on parser #3."}},
      {"json failing validation stops",
       R"({"gecos": "x"})",
       "",
       valReq,
       {"conf.NewConfigBytes: Succeeded on parser #1."}},
      {"bad regex under .json", R"({"groups": ["a"], "valid_uname": "(a"})", "x.json", errs::ErrBadConf.Text(), {}},
      {"yaml under .yaml", "Groups: [backup]\n", "c.yaml", "", {}},
      {"xml under .xml", "<roradere><groups><group>b</group></groups></roradere>", "c.xml", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecLogger log;
    // The hint may be a whole path or just a suffix; only its suffix is used.
    auto r = NewConfigBytes(c.doc, c.hint, log);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << log.All();
      // The record holds the address of the caller's logger, not a copy, so the logger must
      // outlive the record.
      EXPECT_EQ((*r)->log, &log);
      EXPECT_EQ((*r)->Groups->size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
    // Debug lines are checked on both success and failure.
    for (const auto& l : c.debugLines) EXPECT_TRUE(log.Has(Level::Debug, l)) << l << "\n" << log.All();
  }
}

// "{not: [valid" fails all four parsers. Each failure is logged at debug level under its number,
// followed by one error line, and the returned error is ErrBadConf itself.
TEST(ConfigLoad, NoSyntaxDecodesGivesErrBadConf) {
  RecLogger log;
  auto r = NewConfigBytes("{not: [valid", "", log);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::Is(r.error(), errs::ErrBadConf));
  EXPECT_TRUE(log.Has(Level::Err, "conf.NewConfigBytes: Failed to properly parse config."));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(log.HasPrefix(Level::Debug, "conf.NewConfigBytes: Parsing guess #" + std::to_string(i) + " failed: "))
        << i;
  }
}

// Hosts are set up before validation runs: the warning names '-host:22', so the default port was
// already applied. Validation then reports every failing field, joined by newlines in field order.
// Config.Setup logs the same text, and NewConfigBytes logs it again.
TEST(ConfigLoad, ValidationFailureIsLoggedAndReturned) {
  RecLogger log;
  auto r = NewConfigBytes("[[RemoteHost]]\nAddress = \"-host\"\n", ".toml", log);
  ASSERT_FALSE(r.has_value());
  const std::string want =
      "Key: 'Config.Groups' Error:Field validation for 'Groups' failed on the 'required' tag\n"
      "Key: 'Config.Hosts[0].Addr' Error:Field validation for 'Addr' failed on the 'hostname_rfc1123|ip|fqdn' tag\n"
      "Key: 'Config.Hosts[0].Auth' Error:Field validation for 'Auth' failed on the 'required' tag";
  EXPECT_EQ(r.error().Text(), want);
  EXPECT_TRUE(
      log.Has(Level::Warning, "conf.Remote.setup: Auth undefined for '-host:22' and no default auth specified."));
  EXPECT_TRUE(log.Has(Level::Err, "conf.Config.Setup: Received error when validating config: " + want));
  EXPECT_TRUE(log.Has(Level::Err, "conf.NewConfigBytes: Received error configuring Config: " + want));
}

// Each host's Auth is merged from DefaultAuth field by field. An absent field inherits, an empty
// RemoteUser becomes the process user, an empty Hostkey list stays empty, and a zero or absent
// Timeout takes the default. Host 1 has an Authentication section with nothing in it and still
// inherits user 'backup', the keys and the timeout.
TEST_F(Keys, InheritanceFromTheDefaultAuthentication) {
  FakeUser fake({"svc", "/home/svc"});
  const std::string key = K("ok_ed25519");
  const std::string doc =
      "Groups = []\n"
      "[DefaultAuth]\nRemoteUser = \"backup\"\nAuthKeys = [\"" +
      key +
      "\"]\nTimeout = \"10s\"\n"
      "[[DefaultAuth.Hostkey]]\nKeyType = \"ssh-ed25519\"\nKey = \"" +
      kEd1 +
      "\"\n"
      // 0: nothing of its own
      "[[RemoteHost]]\nAddress = \"h0\"\n"
      // 1: own auth without user, keys, host keys or timeout
      "[[RemoteHost]]\nAddress = \"h1\"\nPort = 2200\n[RemoteHost.Authentication]\n"
      // 2: own empty user, empty host-key list, own timeout
      "[[RemoteHost]]\nAddress = \"h2\"\n[RemoteHost.Authentication]\nRemoteUser = \"\"\n"
      "Hostkey = []\nTimeout = 5\n"
      // 3: root, its own key list
      "[[RemoteHost]]\nAddress = \"127.0.0.1\"\nSshOnly = true\n[RemoteHost.Authentication]\n"
      "RemoteUser = \"root\"\nAuthKeys = [\"" +
      K("ok_ecdsa") + "\", \"" + key +
      "\"]\n"
      // 4: IPv6 and root
      "[[RemoteHost]]\nAddress = \"::1\"\n[RemoteHost.Authentication]\nRemoteUser = \"root\"\n";
  RecLogger log;
  auto r = NewConfigBytes(doc, ".toml", log);
  ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << log.All();
  const Config& c = **r;
  const auto& h = *c.Hosts;
  ASSERT_EQ(h.size(), 5u);
  const std::vector<Hostkey> defKeys = {{"ssh-ed25519", kEd1}};

  struct Want {
    std::string connStr, dial, user;
    std::vector<std::string> keys;
    std::optional<std::vector<Hostkey>> hostkeys;
    int64_t timeout;
    bool sshOnly;
    std::optional<std::vector<std::string>> algos;
  };
  const std::vector<std::string> ed = {"ssh-ed25519"};
  // For IPv6, GetConnStr joins address and port with a bare colon ('::1:22') while DialAddr
  // brackets the host ('[::1]:22'). h2's present but empty host-key list leaves hostKeyAlgos
  // unset, whereas the inherited ed25519 key gives the list {"ssh-ed25519"}.
  const Want want[] = {
      {"h0:22", "h0:22", "backup", {key}, defKeys, 10 * kSec, true, ed},
      {"h1:2200", "h1:2200", "backup", {key}, defKeys, 10 * kSec, true, ed},
      {"h2:22", "h2:22", "svc", {key}, std::vector<Hostkey>{}, 5, true, std::nullopt},
      {"127.0.0.1:22", "127.0.0.1:22", "root", {K("ok_ecdsa"), key}, defKeys, 10 * kSec, true, ed},
      {"::1:22", "[::1]:22", "root", {key}, defKeys, 10 * kSec, false, ed},
  };
  for (size_t i = 0; i < h.size(); ++i) {
    SCOPED_TRACE(h[i].Addr);
    const Want& w = want[i];
    EXPECT_EQ(h[i].GetConnStr(), w.connStr);
    EXPECT_EQ(h[i].DialAddr(), w.dial);
    ASSERT_TRUE(h[i].Auth.has_value());
    EXPECT_EQ(h[i].Auth->User, w.user);
    EXPECT_EQ(h[i].Auth->AuthKeys, w.keys);
    EXPECT_EQ(h[i].Auth->Hostkeys, w.hostkeys);
    EXPECT_EQ(h[i].Auth->Timeout, w.timeout);
    EXPECT_EQ(h[i].SshOnly, w.sshOnly);
    EXPECT_EQ(h[i].log, &log);
    ASSERT_NE(h[i].cfg, nullptr);
    EXPECT_EQ(h[i].cfg->user, w.user);
    EXPECT_EQ(h[i].cfg->auth.paths, w.keys);
    // One loaded key object is expected per listed path, so a host with two AuthKeys holds two
    // keys.
    EXPECT_EQ(h[i].cfg->auth.keys.size(), w.keys.size());
    EXPECT_EQ(h[i].cfg->connectTimeout, w.timeout);
    EXPECT_EQ(h[i].cfg->hostKeyAlgos, w.algos);
    // A Port of 0 would mean the SSH default of 22 in the prepared state.
    EXPECT_EQ(h[i].Port == 0 ? 22 : h[i].Port, h[i].cfg->port);
  }
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Auth.setup: Auth user is nil; setting to default user 'backup'."));
  EXPECT_TRUE(
      log.Has(Level::Debug, "conf.Auth.setup: Auth user is defined but empty; setting as current runtime user 'svc'."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Auth.setup: Timeout is 0; setting to default auth key timeout of '10s'."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Auth.setup: Auth keys are empty/nil; setting to 1 default auth key(s)."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Remote.setup: Auth undefined for 'h0:22'; using default auth."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Remote.config: Remote '::1:22' is configured."));
}

// With no default Auth passed, setup falls back to user root and the effective user's
// ~/.ssh/id_ed25519, and leaves Timeout at 0.
TEST(ConfigAuth, BuiltInUserKeyAndTimeoutWithoutADefault) {
  RecLogger log;
  Auth a;
  ASSERT_TRUE(setup(a, log, nullptr));
  EXPECT_EQ(a.User, "root");
  EXPECT_EQ(a.AuthKeys, std::vector<std::string>{euidHome() + "/.ssh/id_ed25519"});
  EXPECT_FALSE(a.Hostkeys.has_value());
  EXPECT_EQ(a.Timeout, 0);  // the defaults step gives 30 s later
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Auth.setup: Auth user is nil; setting as root."));

  // A present empty key list without a usable default stays empty; a bad
  // path is reported with the exact line.
  Auth empty;
  empty.AuthKeys = std::vector<std::string>{};
  ASSERT_TRUE(setup(empty, log, nullptr));
  EXPECT_EQ(empty.AuthKeys, std::vector<std::string>{});
  Auth bad;
  // Paths are canonised in place one at a time, so a failure on the second entry still leaves the
  // first rewritten: "/a//b/../k" becomes "/a/k".
  bad.AuthKeys = std::vector<std::string>{"/a//b/../k", ""};
  auto st = setup(bad, log, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "empty path");
  EXPECT_EQ((*bad.AuthKeys)[0], "/a/k");
  EXPECT_TRUE(log.Has(Level::Err, "conf.Auth.setup: Received error canonizing auth key path '': empty path"));

  // Even a fresh Auth with nothing set needs the process user here, so a failing look-up fails
  // setup, returns its message unchanged and logs it.
  FakeUser broken(UserLookup([]() -> errs::Result<processUser> { return errs::Fail("user: unknown userid 4242"); }));
  Auth any;
  auto fail = setup(any, log, nullptr);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().Text(), "user: unknown userid 4242");
  EXPECT_TRUE(log.Has(Level::Err, "conf.Auth.setup: Received error fetching current user: user: unknown userid 4242"));
}

// Only parts that are absent get filled. An explicit Files = 0 stays 0 while the missing Dirs
// becomes 0770. A present ChrootPerms gains Files 0660, but an absent one stays unset. Port 0
// becomes 22, Timeout becomes 30 s, and an unset user becomes root.
TEST_F(Keys, DefaultsFillOnlyWhatIsAbsentOrZero) {
  RecLogger log;
  const std::string doc =
      "Groups = [\"b\"]\n"
      "[HomePermissions]\nFiles = 0\n"
      "[ChrootPerms]\nDirs = 0o700\n"
      "[[RemoteHost]]\nAddress = \"h\"\n[RemoteHost.Authentication]\nAuthKeys = [\"" +
      K("ok_ed25519") + "\"]\n";
  auto r = NewConfigBytes(doc, ".toml", log);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Config& c = **r;
  EXPECT_EQ(c.Modes, (Perms{0, 0770}));
  EXPECT_EQ(c.ChrootModes, (Perms{0660, 0700}));
  EXPECT_EQ(c.PwGenOpts, defaultPwGen);
  EXPECT_EQ((*c.Hosts)[0].Port, 22);
  EXPECT_EQ((*c.Hosts)[0].Auth->Timeout, 30 * kSec);
  EXPECT_EQ((*c.Hosts)[0].Auth->User, "root");

  // The hint is only ".toml", as a suffix with no path.
  auto bare = NewConfigBytes("Groups = [\"b\"]\n[PasswdGen]\nMinLength = 12\n", ".toml", log);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE((*bare)->ChrootModes.has_value());
  EXPECT_EQ((*bare)->Modes, (Perms{0660, 0770}));
  pwgenerator::GenOpts onlyMin;
  onlyMin.LengthMin = 12;
  EXPECT_EQ((*bare)->PwGenOpts, onlyMin);  // a present section replaces the built-in one whole
}

// Setup can run again on a record that is already set up. Every compared field and connection
// string stays equal, while each host's SSH state is rebuilt as a new object with the same
// contents. The empty default RemoteUser still shows as 'svc' on host 1 afterwards.
TEST_F(Keys, SecondSetupLeavesTheRecordAsTheFirst) {
  FakeUser fake({"svc", "/home/svc"});
  RecLogger log;
  const std::string doc = "Groups = [\"b\"]\n[DefaultAuth]\nRemoteUser = \"\"\nAuthKeys = [\"" + K("ok_ed25519") +
                          "\"]\n[[RemoteHost]]\nAddress = \"h0\"\n[[RemoteHost]]\nAddress = \"h1\"\nPort = 2\n"
                          "[RemoteHost.Authentication]\nHostkey = []\n";
  auto r = NewConfigBytes(doc, "", log);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  Config& c = **r;
  // The copy is taken before the rerun; cfgs keeps the old addresses only to compare identity and
  // never dereferences them.
  const Config before = c;
  std::vector<SshState*> cfgs;
  for (const Remote& h : *c.Hosts) cfgs.push_back(h.cfg.get());

  ASSERT_TRUE(conf::Setup(c).has_value());
  conftest::ExpectSameConfig(c, before);
  for (size_t i = 0; i < c.Hosts->size(); ++i) {
    const Remote &now = (*c.Hosts)[i], &then = (*before.Hosts)[i];
    EXPECT_EQ(now.connStr, then.connStr);
    ASSERT_NE(now.cfg, nullptr);
    EXPECT_NE(now.cfg.get(), cfgs[i]) << "each Setup prepares a fresh SSH configuration";
    EXPECT_EQ(now.cfg->user, then.cfg->user);
    EXPECT_EQ(now.cfg->auth.paths, then.cfg->auth.paths);
    EXPECT_EQ(now.cfg->hostKeyAlgos, then.cfg->hostKeyAlgos);
  }
  EXPECT_EQ((*c.Hosts)[1].Auth->User, "svc");
}

// When a record has no logger, Setup installs one whose Debug call still reports success.
TEST(ConfigSetup, RecordWithoutLoggerGetsADiscardingOne) {
  Config c;
  // A present but empty Groups passes the 'required' check, as the Groups = [] document above
  // does.
  c.Groups = std::vector<std::string>{};
  ASSERT_TRUE(conf::Setup(c).has_value());
  ASSERT_NE(c.log, nullptr);
  EXPECT_TRUE(c.log->Debug("discarded").has_value());
}

// toHkTypeSlice drops repeated types, keeping the first position. It expands ssh-rsa in place into
// rsa-sha2-512, rsa-sha2-256, ssh-rsa, but a SHA-2 name that came earlier keeps its place. For
// example, [rsa-sha2-256, ssh-rsa] gives [rsa-sha2-256, rsa-sha2-512, ssh-rsa]. An absent list
// stays absent, and an empty one stays empty.
TEST(ConfigAuth, HostKeyAlgorithmList) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> types;
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"present empty", V{}, V{}},
      {"ed25519, rsa, ed25519", V{"ssh-ed25519", "ssh-rsa", "ssh-ed25519"},
       V{"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
      {"rsa, ed25519", V{"ssh-rsa", "ssh-ed25519"}, V{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519"}},
      {"rsa-sha2-256 only", V{"rsa-sha2-256", "rsa-sha2-256"}, V{"rsa-sha2-256"}},
      {"rsa then rsa-sha2-512", V{"ssh-rsa", "rsa-sha2-512"}, V{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
      {"rsa-sha2-256 then rsa", V{"rsa-sha2-256", "ssh-rsa"}, V{"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Auth a;
    if (c.types) {
      a.Hostkeys.emplace();
      // The key text does not matter here; only the type strings feed the result.
      for (const auto& t : *c.types) a.Hostkeys->push_back({t, "AAAA"});
    }
    EXPECT_EQ(toHkTypeSlice(a), c.want);
  }
}

// Each case lists a good key first and the case's file second, so the second entry decides the
// outcome. Passphrase-protected keys fail with their own message in every format tried. Read
// failures keep the system's open/read wording and are logged as read errors rather than parse
// errors.
TEST_F(Keys, PrivateKeyFiles) {
  struct Case {
    std::string name;
    std::string path;
    std::string wantErr;  // empty: parses
    std::string logLine;  // error line logged
  };
  const std::string encrypted = ": the private key is passphrase-protected";
  const std::string malformed = ": not an unencrypted private key in a known format";
  auto parseLine = [](const std::string& p, const std::string& err) {
    return "conf.Auth.toSshAuth: Error parsing key file '" + p + "': " + err;
  };
  std::vector<Case> cases = {
      {"ed25519", K("ok_ed25519"), "", ""},
      {"ecdsa", K("ok_ecdsa"), "", ""},
      {"rsa pem", K("ok_rsa_pem"), "", ""},
  };
  for (const char* n : {"enc_ed25519", "enc_rsa_pem", "enc_pkcs8"}) {
    std::string err = "parse key file " + K(n) + encrypted;
    cases.push_back({n, K(n), err, parseLine(K(n), err)});
  }
  // ssh-keygen also wrote ok_ed25519.pub beside the private key; a public key file is reported as
  // malformed.
  for (const char* n : {"garbage", "truncated", "ok_ed25519.pub"}) {
    std::string err = "parse key file " + K(n) + malformed;
    cases.push_back({n, K(n), err, parseLine(K(n), err)});
  }
  const std::string dirErr = "read " + dir->path() + ": Is a directory";
  cases.push_back({"directory", dir->path(), dirErr,
                   "conf.Auth.toSshAuth: Error reading key file '" + dir->path() + "': " + dirErr});
  const std::string missErr = "open " + K("missing") + ": No such file or directory";
  cases.push_back({"missing", K("missing"), missErr,
                   "conf.Auth.toSshAuth: Error reading key file '" + K("missing") + "': " + missErr});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecLogger log;
    Auth a;
    a.AuthKeys = std::vector<std::string>{K("ok_ed25519"), c.path};
    auto m = toSshAuth(a, log);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      ASSERT_EQ(m->keys.size(), 2u);
      EXPECT_EQ(m->paths, *a.AuthKeys);
      // libssh's ssh_key_is_private returns 1 for a key that holds private parts.
      for (const auto& k : m->keys) EXPECT_EQ(ssh_key_is_private(k.get()), 1);
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), c.wantErr);
    EXPECT_TRUE(log.Has(Level::Err, c.logLine)) << log.All();
  }
  // An empty key list is not an error and yields no keys.
  Auth none;
  none.AuthKeys = std::vector<std::string>{};
  RecLogger log;
  auto empty = toSshAuth(none, log);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->keys.empty());
}

// Key files are parsed when a host's SSH state is prepared during Setup. A bad DefaultAuth key
// therefore fails the load through the host that inherits it, 'backup1:22', with the file path in
// both the error and the log. The JSON keys here are snake_case, unlike the TOML names above.
TEST_F(Keys, BadKeyFileFailsTheLoadNamingTheFile) {
  for (const char* n : {"enc_ed25519", "enc_rsa_pem", "garbage"}) {
    SCOPED_TRACE(n);
    RecLogger log;
    const std::string doc = std::string("{\"groups\": [\"b\"], \"default_auth\": {\"auth_keys\": [\"") + K(n) +
                            "\"]}, \"hosts\": [{\"addr\": \"backup1\"}]}";
    auto r = NewConfigBytes(doc, ".json", log);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(K(n)), std::string::npos) << r.error().Text();
    EXPECT_TRUE(log.HasPrefix(Level::Err,
                              "conf.Config.Setup: Received error when configuring remote 'backup1:22': "
                              "parse key file " +
                                  K(n)))
        << log.All();
  }
  // A key that is not checked because no peer uses it does not stop the load.
  RecLogger log;
  auto ok = NewConfigBytes(
      std::string("{\"groups\": [], \"default_auth\": {\"auth_keys\": [\"") + K("garbage") + "\"]}}", ".json", log);
  EXPECT_TRUE(ok.has_value());
}

// NewConfig canonises the path before reading, removing '//' and '.'. It takes the suffix hint
// from that path and records the canonical form in fpath, while the first debug line shows the
// path as given. "Groups: [backup]\n" is 17 bytes.
TEST(ConfigLoad, NewConfigReadsCanonicalisesAndRecordsThePath) {
  conftest::TempDir t;
  t.write("config.yaml", "Groups: [backup]\n");
  RecLogger log;
  auto r = NewConfig(t.path() + "//./config.yaml", log);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->fpath, t.path() + "/config.yaml");
  EXPECT_TRUE(log.Has(Level::Debug, "conf.NewConfig: Parsing config file '" + t.path() + "//./config.yaml'."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.NewConfigBytes: Parsing 17 config bytes with sfxHint '.yaml'."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.NewConfig: Finished parsing config file '" + t.path() + "/config.yaml'."));

  struct Case {
    const char* name;
    std::string path;
    std::string wantErr;
    std::string logLine;
  };
  t.write("bad.json", "{");
  // A parse failure returns ErrBadConf while the log line carries the underlying cause; the other
  // failures return the system or canonising message itself.
  const Case cases[] = {
      {"missing", t.path() + "/nope.toml", "open " + t.path() + "/nope.toml: No such file or directory",
       "conf.NewConfig: Received error reading '" + t.path() + "/nope.toml': open " + t.path() +
           "/nope.toml: No such file or directory"},
      {"directory", t.path(), "read " + t.path() + ": Is a directory",
       "conf.NewConfig: Received error reading '" + t.path() + "': read " + t.path() + ": Is a directory"},
      {"empty path", "", "empty path", "conf.NewConfig: Received error canonizing '': empty path"},
      {"unparsable", t.path() + "/bad.json", errs::ErrBadConf.Text(),
       "conf.NewConfig: Received error parsing '" + t.path() + "/bad.json': unable to determine config syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecLogger l;
    auto e = NewConfig(c.path, l);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Text(), c.wantErr);
    EXPECT_TRUE(l.Has(Level::Err, c.logLine)) << l.All();
  }
}

// The shipped examples describe one record in four syntaxes, and that record
// passes set-up once its key file exists.
TEST_F(Keys, ShippedExamplesLoadToTheSameRecord) {
  // QV_SOURCE_DIR is pasted next to a string literal, so it must expand to one.
  const std::string root = QV_SOURCE_DIR "/packaging/examples/config.";
  struct Case {
    const char* sfx;
    // Each parser is called directly, skipping the suffix handling and logging of NewConfigBytes.
    errs::Status (*parse)(std::string_view, Config&);
  };
  const Case cases[] = {{"json", parseJson}, {"xml", parseXml}, {"yaml", parseYaml}, {"toml", parseToml}};
  std::optional<Config> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sfx);
    std::ifstream in(root + c.sfx);
    ASSERT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    Config got;
    auto st = c.parse(ss.str(), got);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_TRUE(got.Hosts.has_value());
    EXPECT_EQ(got.Hosts->size(), 2u);
    // The first syntax read, JSON, becomes the reference the other three must equal.
    if (!first) {
      first = got;
    } else {
      conftest::ExpectSameConfig(got, *first);
    }

    RecLogger log;
    // A copy is set up so the reference keeps its parsed values. Every key path is pointed at the
    // generated ed25519 key because Setup reads the files.
    Config copy = got;
    copy.log = &log;
    // The examples must list DefaultAuth keys; host-level lists are optional.
    ASSERT_TRUE(copy.Auth && copy.Auth->AuthKeys);
    for (auto& k : *copy.Auth->AuthKeys) k = K("ok_ed25519");
    for (Remote& h : *copy.Hosts) {
      if (h.Auth && h.Auth->AuthKeys) {
        for (auto& k : *h.Auth->AuthKeys) k = K("ok_ed25519");
      }
    }
    auto set = conf::Setup(copy);
    EXPECT_TRUE(set.has_value()) << set.error().Text();
  }
}

}  // namespace
}  // namespace conf
