/*
 * Tests the configuration validator in two layers. First, the single rules (address, base64, the
 * three path rules and host key type) are driven by tables of input and expected verdict. Then
 * validateConfig runs on whole Config records. Those tests pin which fields fail and also the
 * exact joined error text: one line per failing field, in field order, with its dotted key path
 * (list items indexed in brackets) and the tag of the rule that failed. Path rules run against a
 * real TempDir, so "existing" and "missing" are checked on disk.
 */
#include <gtest/gtest.h>

#include "cmd/qv_roradere/conf/validate.hpp"
#include "config_test_util.hpp"

namespace conf {
namespace {

// From the table: a leading digit, IPv4, IPv6 and a two-label name with a final dot pass. A
// 63-character label passes and 64 fails. Bracketed or zoned IPv6, underscores, spaces, empty
// labels and leading or trailing dots on a single label fail. The NUL case is built with an
// explicit length of 3 so the byte stays inside the string instead of ending it.
TEST(ConfigRules, Address) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"backup1", true},
      {"backup-1.example.com", true},
      {"1backup", true},
      {"example.com.", true},  // fully qualified with the final dot
      {"127.0.0.1", true},
      {"::1", true},
      {"fe80::1:2", true},
      {"::ffff:192.0.2.1", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"-host", false},
      {"", false},
      {"host_name", false},
      {"a..b", false},
      {".host", false},
      {"host.", false},  // one label: the final dot needs a second label
      {"example.c0m.", true},
      {"example.0com.", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"back up", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    // PrintToString quotes and escapes the input, so the empty and NUL-carrying cases are
    // distinguishable in failure output.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ruleAddress(c.in), c.ok);
  }
}

// Base64 is accepted only as whole four-character groups with padding at the end. "AAA" is a
// character short, "AA=A" pads in mid-group, "A===" and "====" pad too much, and surrounding white
// space or the '-' and '_' letters fail.
TEST(ConfigRules, Base64) {
  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"AAAA", true},    {"AAA=", true},  {"AA==", true},      {"ab+/AB09", true}, {"", false},
      {"AAA", false},    {"A===", false}, {"AA=A", false},     {"====", false},    {" AAAA", false},
      {"AAAA\n", false}, {"AA-_", false}, {"AAAA====", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(ruleBase64(c.in), c.ok);
  }
}

// Each input is checked against all three path rules at once. Per the table, ruleFile accepts only
// an existing file named without a trailing slash. ruleFilePath accepts an existing file or a
// missing path, but not one ending in a slash or naming a directory. ruleDirPath accepts an
// existing directory or anything ending in a slash, even a file name plus slash. Empty, blank and
// NUL-carrying strings fail all three.
TEST(ConfigRules, PathRules) {
  conftest::TempDir t;
  const std::string file = t.write("shell", "#!/bin/sh\n", 0755);
  const std::string dir = t.path() + "/sub";
  // Sh runs mkdir through the shell; the assert ends the test if the directory could not be made,
  // because the directory cases would then be meaningless.
  ASSERT_TRUE(conftest::Sh("mkdir " + dir));
  const std::string missing = t.path() + "/missing";
  struct Case {
    std::string name;
    std::string in;
    bool file, filepath, dirpath;
  };
  const Case cases[] = {
      {"existing file", file, true, true, false},
      {"existing file with slash", file + "/", false, false, true},
      {"existing directory", dir, false, false, true},
      {"existing directory with slash", dir + "/", false, false, true},
      {"missing", missing, false, true, false},
      {"missing with slash", missing + "/", false, false, true},
      {"missing below a missing directory", missing + "/deeper/x", false, true, false},
      {"empty", "", false, false, false},
      {"blank", "  \t", false, false, false},
      {"embedded NUL", missing + std::string("\0x", 2), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ruleFile(c.in), c.file);
    EXPECT_EQ(ruleFilePath(c.in), c.filepath);
    EXPECT_EQ(ruleDirPath(c.in), c.dirpath);
  }
}

// Only the exact lowercase names pass. "ssh-dss", an upper-case variant, a bare algorithm name, a
// trailing space and the empty string are all refused.
TEST(ConfigRules, HostkeyTypes) {
  for (const char* ok :
       {"ssh-rsa", "ecdsa-sha2-nistp256", "sk-ecdsa-sha2-nistp256@openssh.com", "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521", "ssh-ed25519", "sk-ssh-ed25519@openssh.com", "rsa-sha2-256", "rsa-sha2-512"}) {
    EXPECT_TRUE(ruleHostkeyType(ok)) << ok;
  }
  for (const char* bad : {"ssh-dss", "SSH-ED25519", "ed25519", "ssh-ed25519 ", ""})
    EXPECT_FALSE(ruleHostkeyType(bad)) << bad;
}

// Shows that "required" is met by presence alone: an empty Groups vector, an empty User string and
// empty key lists pass. A RemoteSync path that does not exist yet also passes, because its rule is
// filepath, not file.
TEST(ConfigValidate, ValidRecordPasses) {
  conftest::TempDir t;
  const std::string key = t.write("id", "key");
  Config c;
  c.Groups = std::vector<std::string>{};  // present and empty is enough
  Auth a;
  a.User = "";  // present and empty passes "required"
  a.AuthKeys = std::vector<std::string>{};
  a.Hostkeys = std::vector<Hostkey>{};
  c.Auth = a;
  Remote r;
  r.Addr = "::1";
  r.Port = 22;
  r.Auth = a;
  // The host's key list names a real file so its 'file' rule passes; the default auth's empty list
  // has no entries to check.
  r.Auth->AuthKeys = std::vector<std::string>{key};
  r.RemoteSync = t.path() + "/not-there-yet";
  c.Hosts = std::vector<Remote>{r};
  auto st = validateConfig(c);
  // gtest evaluates the streamed message only when the expectation fails, so st.error() is called
  // only when st holds an error.
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

// Every failing field is reported, not just the first. The order follows Config's fields, then the
// default Auth's, then hosts by index. AuthKeys[0] names a real file and r0's Auth is valid, so
// neither appears. The directory in AuthKeys[2] fails 'file'. The key with embedded newlines fails
// 'base64', and the blank hostkey fails 'required' on both fields.
TEST(ConfigValidate, EveryFailingFieldIsReportedInOrder) {
  conftest::TempDir t;
  const std::string key = t.write("id", "key");
  Config c;  // Groups absent
  c.UserShell = "";
  c.Chroot = t.path() + "/jail";  // missing, no final slash
  Auth a;
  a.AuthKeys = std::vector<std::string>{key, t.path() + "/nokey", t.path()};
  a.Hostkeys = std::vector<Hostkey>{{"ssh-dss", "AAAA"}, {"", ""}, {"ssh-ed25519", "\n  AAAA\n"}};
  c.Auth = a;  // User absent
  Remote r0;
  r0.Addr = "-host";
  r0.Port = 22;
  Auth ok;
  ok.User = "root";
  ok.AuthKeys = std::vector<std::string>{key};
  r0.Auth = ok;
  // An existing directory fails filepath, giving the Hosts[0].RemoteSync line of the expected
  // text.
  r0.RemoteSync = t.path();  // a directory
  Remote r1;                 // Addr empty, Port 0, Auth absent
  c.Hosts = std::vector<Remote>{r0, r1};

  auto st = validateConfig(c);
  ASSERT_FALSE(st.has_value());
  const std::string want =
      "Key: 'Config.UserShell' Error:Field validation for 'UserShell' failed on the 'filepath' tag\n"
      "Key: 'Config.Chroot' Error:Field validation for 'Chroot' failed on the 'dirpath' tag\n"
      "Key: 'Config.Groups' Error:Field validation for 'Groups' failed on the 'required' tag\n"
      "Key: 'Config.Auth.User' Error:Field validation for 'User' failed on the 'required' tag\n"
      "Key: 'Config.Auth.AuthKeys[1]' Error:Field validation for 'AuthKeys[1]' failed on the 'file' tag\n"
      "Key: 'Config.Auth.AuthKeys[2]' Error:Field validation for 'AuthKeys[2]' failed on the 'file' tag\n"
      "Key: 'Config.Auth.Hostkeys[0].KeyType' Error:Field validation for 'KeyType' failed on the 'oneof' tag\n"
      "Key: 'Config.Auth.Hostkeys[1].KeyType' Error:Field validation for 'KeyType' failed on the 'required' tag\n"
      "Key: 'Config.Auth.Hostkeys[1].Key' Error:Field validation for 'Key' failed on the 'required' tag\n"
      "Key: 'Config.Auth.Hostkeys[2].Key' Error:Field validation for 'Key' failed on the 'base64' tag\n"
      "Key: 'Config.Hosts[0].Addr' Error:Field validation for 'Addr' failed on the 'hostname_rfc1123|ip|fqdn' tag\n"
      "Key: 'Config.Hosts[0].RemoteSync' Error:Field validation for 'RemoteSync' failed on the 'filepath' tag\n"
      "Key: 'Config.Hosts[1].Addr' Error:Field validation for 'Addr' failed on the 'required' tag\n"
      "Key: 'Config.Hosts[1].Port' Error:Field validation for 'Port' failed on the 'required' tag\n"
      "Key: 'Config.Hosts[1].Auth' Error:Field validation for 'Auth' failed on the 'required' tag";
  EXPECT_EQ(st.error().Text(), want);
}

// With Auth unset and Hosts empty, only Groups is checked. Once Auth is present, its User and
// AuthKeys become required, while its absent Hostkeys is not reported.
TEST(ConfigValidate, AbsentOptionalsSkipTheirRules) {
  Config c;
  c.Groups = std::vector<std::string>{"backup"};
  c.Hosts = std::vector<Remote>{};
  EXPECT_TRUE(validateConfig(c).has_value());
  c.Auth = Auth{};  // a present default auth brings its own rules
  auto st = validateConfig(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "Key: 'Config.Auth.User' Error:Field validation for 'User' failed on the 'required' tag\n"
            "Key: 'Config.Auth.AuthKeys' Error:Field validation for 'AuthKeys' failed on the 'required' tag");
}

}  // namespace
}  // namespace conf
