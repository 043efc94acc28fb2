/*
 * Checks the four configuration readers, parseJson, parseXml, parseYaml and parseToml; each fills
 * a Config from a document and returns an errs::Status. Full documents in each syntax must give
 * the record built by fullRecord. Small one-row documents, run through runValueCases, pin down how
 * each syntax spells modes, timeouts, keys, booleans, ports, character sets, and absent versus
 * empty values. Generated documents of exact depth test the shared nesting limit, and YAML alias
 * documents test the expansion limit. NewConfigBytes is checked to report a reader's nesting
 * error, and parseUintText, parseIntText, parseDurationText and formatDuration are tested on their
 * own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cmd/qv_roradere/conf/funcs_config.hpp"
#include "cmd/qv_roradere/conf/parse.hpp"
#include "config_test_util.hpp"
#include "pwgenerator/pwgenerator.hpp"

namespace conf {
namespace {

// Base64 host key texts shared by fullRecord and the four full documents; every syntax must carry
// them through unchanged.
constexpr const char* kEd1 = "AAAAC3NzaC1lZDI1NTE5AAAAII0pYlEdjgBUUSIrw1De1zVNAiPrmWSSUdSd1WlBtsJk";
constexpr const char* kEd2 = "AAAAC3NzaC1lZDI1NTE5AAAAIGZhl+a0go6Xw5vNRT/lRCWu94ye/GowPdKNzK8nY5+B";

using Parser = std::function<errs::Status(std::string_view, Config&)>;

// The record every full document below describes.
Config fullRecord() {
  Config c;
  pwgenerator::GenOpts g;
  g.Alpha = g.Numeric = g.Symbols = true;
  g.CountUpper = 1, g.CountLower = 2, g.CountNumbers = 3, g.CountSymbols = 1, g.CountExtended = 0;
  // UnmarshalText builds the character set that each document's disabled-characters entry must
  // also give, the non-ASCII character included.
  g.DisabledChars = pwgenerator::UnmarshalText("0O1lI€");
  g.LengthMin = 20, g.LengthMax = 24, g.Count = 2;
  c.PwGenOpts = g;
  c.ValidUname = *compileRegex("^[a-z][a-z0-9_-]*$");
  c.UserShell = "/usr/sbin/nologin";
  c.GECOS = "Backup user";
  // Perms values here are octal, while the JSON and XML documents write them in decimal: 0660 is
  // 432, 0750 is 488 and 0640 is 416. ChrootModes has no directory mode because every document
  // gives chroot files only.
  c.Modes = Perms{0660, 0750};
  c.Chroot = "/srv/sftp/";
  c.ChrootModes = Perms{0640, std::nullopt};
  c.Groups = std::vector<std::string>{"backup", "sftp"};
  c.AdminGroups = {"bkadmin"};
  c.ExportGroups = {"bkexport", "bksync"};
  Auth a;
  a.User = "backup";
  a.AuthKeys = std::vector<std::string>{"/etc/qv_roradere/id_ed25519"};
  a.Hostkeys = std::vector<Hostkey>{{"ssh-ed25519", kEd1}};
  // Timeouts are in nanoseconds: 10'000'000'000 is the 10s and 90'000'000'000 the 1m30s that the
  // YAML document writes.
  a.Timeout = 10'000'000'000;
  c.Auth = a;
  // The first host sets only address and port, so Auth, RemoteSync and the flags keep their
  // defaults. The second host has an Auth whose user is present but empty.
  Remote r0;
  r0.Addr = "backup2.example.com";
  r0.Port = 2222;
  Remote r1;
  r1.Addr = "::1";
  Auth a1;
  a1.User = "";
  a1.AuthKeys = std::vector<std::string>{"~/.ssh/id_rsa", "/root/k2"};
  a1.Hostkeys = std::vector<Hostkey>{{"ssh-ed25519", kEd2}, {"ssh-rsa", "AAAA"}};
  a1.Timeout = 90'000'000'000;
  r1.Auth = a1;
  r1.RemoteSync = "/usr/local/bin/qv_roradere";
  r1.SshOnly = true;
  r1.UseSudo = true;
  c.Hosts = std::vector<Remote>{r0, r1};
  return c;
}

// JSON keys are lower case with underscores. Modes are decimal and timeouts are integer
// nanoseconds. unknown_key and its nested value must be ignored.
const std::string kFullJson = std::string(R"({
  "pwgen": {"do_alpha": true, "do_numeric": true, "do_symbols": true, "do_extended": false,
            "uppers": 1, "lowers": 2, "numbers": 3, "symbols": 1, "extended": 0,
            "disabled_chars": "0O1lI€", "length_min": 20, "length_max": 24, "count": 2},
  "valid_uname": "^[a-z][a-z0-9_-]*$",
  "user_shell": "/usr/sbin/nologin",
  "gecos": "Backup user",
  "home_perms": {"files": 432, "dirs": 488},
  "chroot": "/srv/sftp/",
  "chroot_perms": {"files": 416},
  "groups": ["backup", "sftp"],
  "admin_groups": ["bkadmin"],
  "export_groups": ["bkexport", "bksync"],
  "default_auth": {"user": "backup", "auth_keys": ["/etc/qv_roradere/id_ed25519"],
                   "hostkeys": [{"type": "ssh-ed25519", "key": ")") +
                              kEd1 + R"("}],
                   "timeout": 10000000000},
  "hosts": [
    {"addr": "backup2.example.com", "port": 2222},
    {"addr": "::1", "sync": "/usr/local/bin/qv_roradere", "ssh_only": true, "use_sudo": true,
     "auth": {"user": "", "auth_keys": ["~/.ssh/id_rsa", "/root/k2"], "timeout": 90000000000,
              "hostkeys": [{"type": "ssh-ed25519", "key": ")" +
                              kEd2 + R"("}, {"type": "ssh-rsa", "key": "AAAA"}]}}
  ],
  "unknown_key": {"ignored": [1, 2, 3]}
})";

// Booleans are spelled true, 1, T and True, so one document covers several accepted forms.
// unknownAttr and unknownElement must be ignored. Lists are repeated child elements inside a
// wrapper element.
const std::string kFullXml = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<roradere validUname="^[a-z][a-z0-9_-]*$" userShell="/usr/sbin/nologin" chroot="/srv/sftp/" unknownAttr="x">
  <pwgen doAlpha="true" doNumeric="1" doSymbols="T" doExtendedSymbols="false" numUppers="1" numLowers="2"
         numNumeric="3" numSymbols="1" numXSymbols="0" disabledChars="0O1lI€" minLen="20" maxLen="24" genCount="2"/>
  <gecos>Backup user</gecos>
  <homePerms files="432" dirs="488"/>
  <chrootPerms files="416"/>
  <groups><group>backup</group><group>sftp</group></groups>
  <admins><group>bkadmin</group></admins>
  <exporters><group>bkexport</group><group>bksync</group></exporters>
  <unknownElement><group>nobody</group></unknownElement>
  <defaultAuth user="backup" timeout="10000000000">
    <privKeys><keyFile>/etc/qv_roradere/id_ed25519</keyFile></privKeys>
    <hostkeys><key type="ssh-ed25519">)") +
                             kEd1 + R"(</key></hostkeys>
  </defaultAuth>
  <hosts>
    <host addr="backup2.example.com" port="2222"/>
    <host addr="::1" sync="/usr/local/bin/qv_roradere" sshOnly="True" sudo="1">
      <auth user="" timeout="90000000000">
        <privKeys><keyFile>~/.ssh/id_rsa</keyFile><keyFile>/root/k2</keyFile></privKeys>
        <hostkeys><key type="ssh-ed25519">)" +
                             kEd2 + R"(</key><key type="ssh-rsa">AAAA</key></hostkeys>
      </auth>
    </host>
  </hosts>
</roradere>
)";

// YAML keys are the spaced names. The three modes are written 0660, 0o750 and decimal 416, and all
// become the record's octal values; the timeouts are duration texts. The empty Remote User must be
// quoted, because a bare empty value reads as null and would leave the field absent.
const std::string kFullYaml = std::string(R"(# full configuration
Password Generation:
  Letters: true
  Numbers: true
  Symbols: true
  Extended Symbols: false
  Number of Uppercase Letters: 1
  Number of Lowercase Letters: 2
  Number of Numeric Characters: 3
  Number of Symbols: 1
  Number of Extended Symbols: 0
  Disabled CharSet: "0O1lI€"
  Minimum Length: 20
  Maximum Length: 24
  Number of Passwords: 2
Valid Username: '^[a-z][a-z0-9_-]*$'
User Shell: /usr/sbin/nologin
GECOS: Backup user
Home Permissions:
  Files: 0660
  Directories: 0o750
Chroot Root: /srv/sftp/
Chroot Home Permissions:
  Files: 416
Groups: [backup, sftp]
Admin Groups:
  - bkadmin
Exporter Groups: [bkexport, bksync]
Unknown Key: ignored
Default Authentication:
  Remote User: backup
  Authentication Keys: [/etc/qv_roradere/id_ed25519]
  Known Hostkeys:
    - Key Type: ssh-ed25519
      Key: )") + kEd1 + R"(
  Connection Timeout: 10s
Remote Hosts:
  - Address: backup2.example.com
    Port: 2222
  - Address: "::1"
    Remote Sync Binary Path: /usr/local/bin/qv_roradere
    SSH Only?: true
    Use Sudo?: true
    Authentication:
      Remote User: ""
      Authentication Keys: ["~/.ssh/id_rsa", /root/k2]
      Connection Timeout: 1m30s
      Known Hostkeys:
        - {Key Type: ssh-ed25519, Key: )" +
                              kEd2 + R"(}
        - {Key Type: ssh-rsa, Key: AAAA}
)";

// Key names match whatever their case (validuname, ADMINGROUPS). Under TOML's array-of-tables
// rule, [RemoteHost.Authentication] belongs to the last [[RemoteHost]] element. The default
// timeout is a duration text, and the second host's is integer nanoseconds.
const std::string kFullToml = std::string(R"(# full configuration
validuname = '^[a-z][a-z0-9_-]*$'
UserShell = "/usr/sbin/nologin"
GECOS = "Backup user"
ChrootRoot = "/srv/sftp/"
Groups = ["backup", "sftp"]
ADMINGROUPS = ["bkadmin"]
ExporterGroups = ["bkexport", "bksync"]
UnknownKey = 1

[PasswdGen]
Letters = true
Numbers = true
Symbols = true
ExtendedSymbols = false
CountUpper = 1
CountLower = 2
CountNumber = 3
CountSymbol = 1
CountExtended = 0
DisabledCharSet = "0O1lI€"
MinLength = 20
MaxLength = 24
Count = 2

[HomePermissions]
Files = 0o660
Dirs = 488

[ChrootPerms]
files = 416

[DefaultAuth]
RemoteUser = "backup"
AuthKeys = ["/etc/qv_roradere/id_ed25519"]
Timeout = "10s"

[[DefaultAuth.Hostkey]]
KeyType = "ssh-ed25519"
Key = ")") + kEd1 + R"("

[[RemoteHost]]
Address = "backup2.example.com"
Port = 2222

[[RemoteHost]]
Address = "::1"
RemoteSyncBin = "/usr/local/bin/qv_roradere"
SshOnly = true
UseSudo = true

[RemoteHost.Authentication]
RemoteUser = ""
AuthKeys = ["~/.ssh/id_rsa", "/root/k2"]
Timeout = 90000000000
Hostkey = [{KeyType = "ssh-ed25519", Key = ")" +
                              kEd2 + R"("}, {KeyType = "ssh-rsa", Key = "AAAA"}]
)";

TEST(ConfigParse, FullDocumentOfEverySyntaxGivesTheSameRecord) {
  struct Case {
    const char* name;
    Parser parse;
    const std::string& doc;
  };
  const Case cases[] = {{"json", parseJson, kFullJson},
                        {"xml", parseXml, kFullXml},
                        {"yaml", parseYaml, kFullYaml},
                        {"toml", parseToml, kFullToml}};
  const Config want = fullRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Config for each syntax keeps one reader's fields out of another reader's result.
    Config got;
    auto st = c.parse(c.doc, got);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    conftest::ExpectSameConfig(got, want);
  }
}

TEST(ConfigParse, EachReaderRejectsTheOtherSyntaxes) {
  // Neither reader mistakes another syntax for its own, except that JSON is
  // also YAML (flow style); YAML then finds none of its keys.
  struct Case {
    const char* name;
    Parser parse;
    std::vector<const std::string*> foreign;
  };
  const Case cases[] = {{"json", parseJson, {&kFullXml, &kFullYaml, &kFullToml}},
                        {"xml", parseXml, {&kFullJson, &kFullYaml, &kFullToml}},
                        {"toml", parseToml, {&kFullJson, &kFullXml, &kFullYaml}},
                        {"yaml", parseYaml, {&kFullXml, &kFullToml}}};
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.foreign.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + " foreign #" + std::to_string(i));
      Config got;
      EXPECT_FALSE(c.parse(*c.foreign[i], got).has_value());
    }
  }
  // parseYaml accepts the JSON text as flow-style YAML but matches none of its lower-case,
  // underscored keys, so Groups and Hosts stay absent.
  Config y;
  ASSERT_TRUE(parseYaml(kFullJson, y).has_value());
  EXPECT_FALSE(y.Groups.has_value());
  EXPECT_FALSE(y.Hosts.has_value());
}

// One small document per row: does it decode, and what did it give.
struct ValueCase {
  const char* name;
  Parser parse;
  std::string doc;
  bool ok;
  std::function<void(const Config&)> check;
};

// Each row decodes into a fresh Config. ASSERT_EQ stops the remaining rows of this call at the
// first row whose success differs from ok. The check runs only on rows that are expected to decode
// and that have one.
void runValueCases(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.doc);
    Config got;
    auto st = c.parse(c.doc, got);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "decoded" : st.error().Text());
    if (c.ok && c.check) c.check(got);
  }
}

// Also requires DirMode to stay absent, since each row sets files alone.
auto fileMode(uint32_t want) {
  return [want](const Config& c) {
    EXPECT_EQ(c.Modes.FileMode, std::optional<uint32_t>(want));
    EXPECT_FALSE(c.Modes.DirMode.has_value());
  };
}
// Requires the default Auth to exist; each timeout row creates it by naming a timeout.
auto defaultTimeoutIs(int64_t want) {
  return [want](const Config& c) {
    ASSERT_TRUE(c.Auth.has_value());
    EXPECT_EQ(c.Auth->Timeout, want);
  };
}

TEST(ConfigParse, ModesPerSyntax) {
  // JSON numbers are decimal only: 432 is mode 0660, 660 stays decimal 660 (octal 01224), and a
  // leading zero is not valid JSON. YAML reads both 0660 and 0o660 as octal, TOML reads only
  // 0o660, and XML attributes are decimal only. Quoted, negative, fractional, empty or
  // out-of-range values fail.
  runValueCases({
      {"json decimal", parseJson, R"({"home_perms": {"files": 432}})", true, fileMode(0660)},
      {"json leading zero", parseJson, R"({"home_perms": {"files": 0660}})", false, nullptr},
      {"json 660 is decimal", parseJson, R"({"home_perms": {"files": 660}})", true, fileMode(660)},
      {"json zero stays zero", parseJson, R"({"home_perms": {"files": 0}})", true, fileMode(0)},
      {"json negative", parseJson, R"({"home_perms": {"files": -1}})", false, nullptr},
      {"json fraction", parseJson, R"({"home_perms": {"files": 4.5}})", false, nullptr},
      {"json text", parseJson, R"({"home_perms": {"files": "432"}})", false, nullptr},
      {"json above 32 bits", parseJson, R"({"home_perms": {"files": 4294967296}})", false, nullptr},
      {"yaml 0660", parseYaml, "Home Permissions:\n  Files: 0660\n", true, fileMode(0660)},
      {"yaml 0o660", parseYaml, "Home Permissions:\n  Files: 0o660\n", true, fileMode(0660)},
      {"yaml 432", parseYaml, "Home Permissions:\n  Files: 432\n", true, fileMode(0660)},
      {"yaml 660", parseYaml, "Home Permissions:\n  Files: 660\n", true, fileMode(660)},
      {"yaml quoted", parseYaml, "Home Permissions:\n  Files: '0660'\n", false, nullptr},
      {"yaml 0968 is no octal", parseYaml, "Home Permissions:\n  Files: 0968\n", false, nullptr},
      {"toml 0o660", parseToml, "[HomePermissions]\nFiles = 0o660\n", true, fileMode(0660)},
      {"toml 432", parseToml, "[HomePermissions]\nFiles = 432\n", true, fileMode(0660)},
      {"toml 660", parseToml, "[HomePermissions]\nFiles = 660\n", true, fileMode(660)},
      {"toml 0660", parseToml, "[HomePermissions]\nFiles = 0660\n", false, nullptr},
      {"toml negative", parseToml, "[HomePermissions]\nFiles = -1\n", false, nullptr},
      {"xml 432", parseXml, R"(<roradere><homePerms files="432"/></roradere>)", true, fileMode(0660)},
      {"xml 660", parseXml, R"(<roradere><homePerms files="660"/></roradere>)", true, fileMode(660)},
      {"xml 0o660", parseXml, R"(<roradere><homePerms files="0o660"/></roradere>)", false, nullptr},
      {"xml empty", parseXml, R"(<roradere><homePerms files=""/></roradere>)", false, nullptr},
  });
}

TEST(ConfigParse, TimeoutsPerSyntax) {
  // JSON and XML take only integer nanoseconds, and JSON keeps a negative value. YAML takes only
  // duration texts, so even a bare 0 fails. TOML reads an integer as nanoseconds or a string with
  // units, and rejects a float. 1.5h traces to 1.5 × 3600 s = 5400 s = 5 400 000 000 000 ns.
  runValueCases({
      {"json ns", parseJson, R"({"default_auth": {"timeout": 30}})", true, defaultTimeoutIs(30)},
      {"json 30s in ns", parseJson, R"({"default_auth": {"timeout": 30000000000}})", true,
       defaultTimeoutIs(30'000'000'000)},
      {"json text", parseJson, R"({"default_auth": {"timeout": "30s"}})", false, nullptr},
      {"json negative", parseJson, R"({"default_auth": {"timeout": -5}})", true, defaultTimeoutIs(-5)},
      {"xml ns", parseXml, R"(<roradere><defaultAuth timeout="30000000000"/></roradere>)", true,
       defaultTimeoutIs(30'000'000'000)},
      {"xml text", parseXml, R"(<roradere><defaultAuth timeout="30s"/></roradere>)", false, nullptr},
      {"yaml 30s", parseYaml, "Default Authentication:\n  Connection Timeout: 30s\n", true,
       defaultTimeoutIs(30'000'000'000)},
      {"yaml 1m30s", parseYaml, "Default Authentication:\n  Connection Timeout: 1m30s\n", true,
       defaultTimeoutIs(90'000'000'000)},
      {"yaml 1.5h", parseYaml, "Default Authentication:\n  Connection Timeout: 1.5h\n", true,
       defaultTimeoutIs(5'400'000'000'000)},
      {"yaml bare integer", parseYaml, "Default Authentication:\n  Connection Timeout: 30\n", false, nullptr},
      {"yaml bare zero", parseYaml, "Default Authentication:\n  Connection Timeout: 0\n", false, nullptr},
      {"yaml unknown unit", parseYaml, "Default Authentication:\n  Connection Timeout: 30sec\n", false, nullptr},
      {"toml ns", parseToml, "[DefaultAuth]\nTimeout = 30\n", true, defaultTimeoutIs(30)},
      {"toml text", parseToml, "[DefaultAuth]\nTimeout = \"30s\"\n", true, defaultTimeoutIs(30'000'000'000)},
      {"toml text without unit", parseToml, "[DefaultAuth]\nTimeout = \"30\"\n", false, nullptr},
      {"toml float", parseToml, "[DefaultAuth]\nTimeout = 30.0\n", false, nullptr},
  });
}

TEST(ConfigParse, KeyCaseAndUnknownKeys) {
  auto groupsAre = [](std::optional<std::vector<std::string>> want) {
    return [want](const Config& c) { EXPECT_EQ(c.Groups, want); };
  };
  using V = std::vector<std::string>;
  // JSON matches keys whatever their case and ignores unknown ones. TOML does the same, but an
  // exact-case key wins over a case variant in either order. YAML and XML match exact names only,
  // so other spellings are ignored as unknown. XML gathers entries from repeated wrappers in
  // order. An empty list stays present, except that an empty XML wrapper counts as absent; null
  // counts as absent.
  runValueCases({
      {"json exact", parseJson, R"({"groups": ["a"]})", true, groupsAre(V{"a"})},
      {"json capital", parseJson, R"({"Groups": ["a"]})", true, groupsAre(V{"a"})},
      {"json upper", parseJson, R"({"GROUPS": ["a"], "Other": 1})", true, groupsAre(V{"a"})},
      {"toml exact", parseToml, "Groups = [\"a\"]\n", true, groupsAre(V{"a"})},
      {"toml lower", parseToml, "groups = [\"a\"]\n", true, groupsAre(V{"a"})},
      {"toml exact wins", parseToml, "groups = [\"b\"]\nGroups = [\"a\"]\n", true, groupsAre(V{"a"})},
      {"yaml exact", parseYaml, "Groups: [a]\n", true, groupsAre(V{"a"})},
      {"yaml lower is unknown", parseYaml, "groups: [a]\n", true, groupsAre(std::nullopt)},
      {"xml exact", parseXml, "<roradere><groups><group>a</group></groups></roradere>", true, groupsAre(V{"a"})},
      {"xml capital is unknown", parseXml, "<roradere><Groups><group>a</group></Groups></roradere>", true,
       groupsAre(std::nullopt)},
      {"xml entries gathered across wrappers", parseXml,
       "<roradere><groups><group>a</group></groups><groups><group>b</group></groups></roradere>", true,
       groupsAre(V{"a", "b"})},
      {"xml wrong root", parseXml, "<config><groups><group>a</group></groups></config>", false, nullptr},
      {"json empty list stays present", parseJson, R"({"groups": []})", true, groupsAre(V{})},
      {"json null is absent", parseJson, R"({"groups": null})", true, groupsAre(std::nullopt)},
      {"yaml empty list stays present", parseYaml, "Groups: []\n", true, groupsAre(V{})},
      {"yaml null is absent", parseYaml, "Groups:\n", true, groupsAre(std::nullopt)},
      {"toml empty list stays present", parseToml, "Groups = []\n", true, groupsAre(V{})},
      {"xml empty wrapper is absent", parseXml, "<roradere><groups/></roradere>", true, groupsAre(std::nullopt)},
      {"json list of numbers", parseJson, R"({"groups": [1]})", false, nullptr},
      {"yaml scalar for a list", parseYaml, "Groups: backup\n", false, nullptr},
  });
}

TEST(ConfigParse, HostKeyListsAbsentOrEmpty) {
  auto hostkeys = [](std::optional<size_t> want) {
    return [want](const Config& c) {
      ASSERT_TRUE(c.Auth.has_value());
      ASSERT_EQ(c.Auth->Hostkeys.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(c.Auth->Hostkeys->size(), *want);
      }
    };
  };
  // A hostkeys wrapper with no key element counts as absent in XML, while an empty array in JSON,
  // YAML or TOML is a present, empty list.
  runValueCases({
      {"json empty array", parseJson, R"({"default_auth": {"hostkeys": []}})", true, hostkeys(0)},
      {"json missing", parseJson, R"({"default_auth": {}})", true, hostkeys(std::nullopt)},
      {"yaml empty", parseYaml, "Default Authentication:\n  Known Hostkeys: []\n", true, hostkeys(0)},
      {"toml empty", parseToml, "[DefaultAuth]\nHostkey = []\n", true, hostkeys(0)},
      {"toml missing", parseToml, "[DefaultAuth]\nRemoteUser = \"x\"\n", true, hostkeys(std::nullopt)},
      {"xml wrapper without keys", parseXml, "<roradere><defaultAuth><hostkeys/></defaultAuth></roradere>", true,
       hostkeys(std::nullopt)},
      {"xml no wrapper", parseXml, "<roradere><defaultAuth/></roradere>", true, hostkeys(std::nullopt)},
  });
  // The Base64 text of an XML key is kept as written, white space included.
  Config c;
  ASSERT_TRUE(
      parseXml("<roradere><defaultAuth><hostkeys><key type=\"ssh-rsa\">\n      AAAA\n    </key>"
               "</hostkeys></defaultAuth></roradere>",
               c));
  EXPECT_EQ((*c.Auth->Hostkeys)[0].Key, "\n      AAAA\n    ");
}

TEST(ConfigParse, OptionalTextsAbsentOrEmpty) {
  auto shell = [](std::optional<std::string> want) {
    return [want](const Config& c) { EXPECT_EQ(c.UserShell, want); };
  };
  // An empty string is present and differs from a missing key. A bare YAML key reads as null and
  // leaves the field absent. A value that is not a string fails.
  runValueCases({
      {"json empty", parseJson, R"({"user_shell": ""})", true, shell("")},
      {"json missing", parseJson, R"({})", true, shell(std::nullopt)},
      {"xml empty", parseXml, R"(<roradere userShell=""/>)", true, shell("")},
      {"xml missing", parseXml, R"(<roradere/>)", true, shell(std::nullopt)},
      {"yaml empty", parseYaml, "User Shell: ''\n", true, shell("")},
      {"yaml null", parseYaml, "User Shell:\n", true, shell(std::nullopt)},
      {"toml empty", parseToml, "UserShell = ''\n", true, shell("")},
      {"json number", parseJson, R"({"user_shell": 5})", false, nullptr},
  });
}

TEST(ConfigParse, BooleansIntegersAndCharacterSets) {
  auto sshOnly = [](bool want) {
    return [want](const Config& c) {
      ASSERT_TRUE(c.Hosts && c.Hosts->size() == 1);
      EXPECT_EQ((*c.Hosts)[0].SshOnly, want);
    };
  };
  auto port = [](uint16_t want) {
    return [want](const Config& c) {
      ASSERT_TRUE(c.Hosts && c.Hosts->size() == 1);
      EXPECT_EQ((*c.Hosts)[0].Port, want);
    };
  };
  std::vector<ValueCase> cases;
  // XML booleans accept these spellings, surrounding spaces included; yes, the empty string and 2
  // are rejected.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True", " true "}) {
    cases.push_back({"xml true form", parseXml,
                     std::string("<roradere><hosts><host sshOnly=\"") + t + "\"/></hosts></roradere>", true,
                     sshOnly(true)});
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    cases.push_back({"xml false form", parseXml,
                     std::string("<roradere><hosts><host sshOnly=\"") + f + "\"/></hosts></roradere>", true,
                     sshOnly(false)});
  }
  for (const char* bad : {"yes", "", "2"}) {
    cases.push_back({"xml bad boolean", parseXml,
                     std::string("<roradere><hosts><host sshOnly=\"") + bad + "\"/></hosts></roradere>", false,
                     nullptr});
  }
  // YAML does not read yes as a boolean, and JSON does not accept the text "true" in place of
  // true.
  cases.push_back({"yaml yes is no boolean", parseYaml, "Remote Hosts:\n  - SSH Only?: yes\n", false, nullptr});
  cases.push_back({"json boolean as text", parseJson, R"({"hosts": [{"ssh_only": "true"}]})", false, nullptr});
  // Ports must fit in 16 bits: 65535 passes, while 65536 and 70000 fail. YAML and TOML accept hex,
  // so 0x16 is port 22. TOML refuses a minus sign and XML a leading plus.
  cases.push_back({"json port", parseJson, R"({"hosts": [{"port": 65535}]})", true, port(65535)});
  cases.push_back({"json port too big", parseJson, R"({"hosts": [{"port": 65536}]})", false, nullptr});
  cases.push_back({"yaml hex port", parseYaml, "Remote Hosts:\n  - Port: 0x16\n", true, port(22)});
  cases.push_back({"yaml port too big", parseYaml, "Remote Hosts:\n  - Port: 70000\n", false, nullptr});
  cases.push_back({"toml hex port", parseToml, "[[RemoteHost]]\nPort = 0x16\n", true, port(22)});
  cases.push_back({"toml negative port", parseToml, "[[RemoteHost]]\nPort = -22\n", false, nullptr});
  cases.push_back(
      {"xml signed port", parseXml, R"(<roradere><hosts><host port="+22"/></hosts></roradere>)", false, nullptr});
  // The set is decoded from UTF-8 into code points, é as 0xE9 and € as 0x20AC, keeping their order
  // and the duplicate a. Fields left out of the pwgen object keep their defaults, so Alpha is
  // false and LengthMax is 0.
  cases.push_back(
      {"json utf-8 character set", parseJson, R"({"pwgen": {"disabled_chars": "aé€a"}})", true, [](const Config& c) {
         ASSERT_TRUE(c.PwGenOpts.has_value());
         EXPECT_EQ(c.PwGenOpts->DisabledChars, (pwgenerator::CharSet{'a', 0xE9, 0x20AC, 'a'}));
         EXPECT_FALSE(c.PwGenOpts->Alpha);
         EXPECT_EQ(c.PwGenOpts->LengthMax, 0u);
       }});
  cases.push_back(
      {"json pwgen with only a minimum", parseJson, R"({"pwgen": {"length_min": 12}})", true, [](const Config& c) {
         pwgenerator::GenOpts want;
         want.LengthMin = 12;
         EXPECT_EQ(c.PwGenOpts, want);
       }});
  runValueCases(cases);
}

TEST(ConfigParse, BadRegularExpressionFailsEverySyntax) {
  // Every syntax compiles valid_uname with RE2 and fails on a bad pattern; back-references and
  // look-ahead fail because RE2 does not support them.
  runValueCases({
      {"json", parseJson, R"({"valid_uname": "^(ab"})", false, nullptr},
      {"xml", parseXml, R"(<roradere validUname="^(ab"/>)", false, nullptr},
      {"yaml", parseYaml, "Valid Username: '^(ab'\n", false, nullptr},
      {"toml", parseToml, "ValidUname = '^(ab'\n", false, nullptr},
      {"back-reference", parseJson, R"({"valid_uname": "(a)\\1"})", false, nullptr},
      {"look-ahead", parseToml, "ValidUname = '^(?=a)'\n", false, nullptr},
  });
  Config c;
  ASSERT_TRUE(parseJson(R"({"valid_uname": "bk_[0-9]+"})", c));
  ASSERT_NE(c.ValidUname, nullptr);
  // The pattern has no anchor, so PartialMatch finds bk_12 inside user_bk_12, and a name without
  // it fails.
  EXPECT_TRUE(RE2::PartialMatch("user_bk_12", *c.ValidUname));
  EXPECT_FALSE(RE2::PartialMatch("user", *c.ValidUname));
}

TEST(ConfigParse, EmptyAndNullDocuments) {
  // An empty TOML or YAML document decodes, while empty JSON and XML fail. A top-level array or
  // sequence fails, and so does text after a JSON object.
  Config c;
  EXPECT_FALSE(parseJson("", c).has_value());
  EXPECT_FALSE(parseXml("", c).has_value());
  EXPECT_TRUE(parseToml("", c).has_value());
  EXPECT_TRUE(parseYaml("", c).has_value());
  EXPECT_FALSE(parseJson("[1, 2]", c).has_value());
  EXPECT_FALSE(parseYaml("- a\n- b\n", c).has_value());
  EXPECT_FALSE(parseJson(R"({"groups": ["a"]} trailing)", c).has_value());
}

// Documents whose structure nests exactly `n` levels deep, the outermost
// array, object, table, element, sequence or mapping being level 1.
std::string times(std::string_view s, size_t n) {
  // Repeats s n times; n = 0 gives the empty string.
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
// The outer object is level 1 and each of the n − 1 arrays adds one, so jsonArrays(3) is {"x":
// [[]]}.
std::string jsonArrays(size_t n) { return "{\"x\": " + times("[", n - 1) + times("]", n - 1) + "}"; }
std::string jsonObjects(size_t n) { return times("{\"a\": ", n - 1) + "{}" + times("}", n - 1); }
// The n arrays give the right depth, but the document is not an object, so at the limit it fails
// for that reason instead.
std::string jsonTopArrays(size_t n) { return times("[", n) + times("]", n); }
std::string xmlElements(size_t n) {
  // Text, CDATA and comments inside the deepest element add no level.
  return "<roradere>" + times("<a>", n - 1) + "x<![CDATA[y]]><!-- z -->" + times("</a>", n - 1) + "</roradere>";
}
// The top-level mapping holding x is level 1, so n − 1 flow sequences, or mappings with b at the
// bottom, make depth n.
std::string yamlFlowSequences(size_t n) { return "x: " + times("[", n - 1) + times("]", n - 1) + "\n"; }
std::string yamlFlowMappings(size_t n) { return "x: " + times("{a: ", n - 1) + "b" + times("}", n - 1) + "\n"; }
// Here the outermost node is a sequence, which parseYaml refuses as a document, so at the limit
// this builder also fails for another reason.
std::string yamlBlockSequences(size_t n) { return times("- ", n) + "a\n"; }
// Line i is indented i spaces, so yamlBlockMappings(3) is "a:", then " a:", then "  a: b". At 100
// 000 levels the indentation alone would total about 5·10^9 spaces.
std::string yamlBlockMappings(size_t n) {
  std::string out;
  for (size_t i = 0; i + 1 < n; ++i) out += std::string(i, ' ') + "a:\n";
  return out + std::string(n - 1, ' ') + "a: b\n";
}
// The root table is level 1, each of the first n − 1 parts opens a table, and the last part names
// the value.
std::string tomlDottedKey(size_t n) { return "a" + times(".a", n - 1) + " = 1\n"; }
// The header's n − 1 parts are tables under the root, so n must be at least 2; k is a value and
// adds no level.
std::string tomlHeader(size_t n) { return "[a" + times(".a", n - 2) + "]\nk = 1\n"; }
// As in the JSON builders, the root is level 1 and each bracket or brace adds one.
std::string tomlArrays(size_t n) { return "x = " + times("[", n - 1) + times("]", n - 1) + "\n"; }
std::string tomlInlineTables(size_t n) { return "x = " + times("{a = ", n - 1) + "1" + times("}", n - 1) + "\n"; }
// Arrays of tables: each [[...]] header adds the array and its element.
// Each header spells the same tables another way (bare, literal, escaped),
// which the parser takes as the same names.
std::string tomlArraysOfTables(size_t n) {
  const char* spellings[] = {"a", "'a'", "\"\\u0061\""};
  // Builds a dotted path of parts names, all naming the same key, and takes spelling (i + header)
  // mod 3 for part i.
  auto path = [&](size_t parts, size_t header) {
    std::string p;
    for (size_t i = 0; i < parts; ++i) p += (i > 0 ? "." : "") + std::string(spellings[(i + header) % 3]);
    return p;
  };
  std::string doc;
  // Depth starts at 1 for the root, and each header adds 2. When n − 1 is odd, one level is left
  // over, and a plain .b table under the last path adds it: for n = 256, 127 headers reach 255 and
  // the .b table makes 256.
  size_t depth = 1, headers = 0;
  for (; depth + 2 <= n; depth += 2, ++headers) doc += "[[" + path(headers + 1, headers) + "]]\nk = 1\n";
  if (depth < n) doc += "[" + path(headers, headers) + ".b]\n";
  return doc;
}
// A header of 100 parts, a dotted key of 100 parts, and arrays and inline
// tables in turn for the remaining levels.
std::string tomlMixed(size_t n) {
  std::string open, close;
  // The header's 100 parts bring the depth to 101 and the dotted key's first 99 parts bring it to
  // 200. The loop then adds n − 200 levels, alternating arrays and inline tables, with closers
  // inserted in reverse. n must be at least 200.
  for (size_t i = 0; i + 200 < n; ++i) {
    open += i % 2 == 0 ? "[" : "{a = ";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return "[h" + times(".h", 99) + "]\n" + "d" + times(".d", 99) + " = " + open + "1" + close + "\n";
}

TEST(ConfigParse, NestingLimitOfEverySyntax) {
  struct Case {
    const char* name;
    Parser parse;
    const char* syntax;
    std::function<std::string(size_t)> doc;
    bool decodesAtLimit;  // else it fails for another reason than its depth
    bool huge;            // also tried at 100 000 levels
  };
  const Case cases[] = {
      {"json arrays", parseJson, "json", jsonArrays, true, true},
      {"json objects", parseJson, "json", jsonObjects, true, true},
      {"json top-level arrays", parseJson, "json", jsonTopArrays, false, true},
      {"xml elements", parseXml, "xml", xmlElements, true, true},
      {"yaml flow sequences", parseYaml, "yaml", yamlFlowSequences, true, true},
      {"yaml flow mappings", parseYaml, "yaml", yamlFlowMappings, true, true},
      {"yaml block sequences", parseYaml, "yaml", yamlBlockSequences, false, true},
      {"yaml block mappings", parseYaml, "yaml", yamlBlockMappings, true, false},
      {"toml dotted key", parseToml, "toml", tomlDottedKey, true, true},
      {"toml header", parseToml, "toml", tomlHeader, true, true},
      {"toml arrays", parseToml, "toml", tomlArrays, true, true},
      {"toml inline tables", parseToml, "toml", tomlInlineTables, true, true},
      {"toml arrays of tables", parseToml, "toml", tomlArraysOfTables, true, false},
      {"toml header, dotted key and values", parseToml, "toml", tomlMixed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nesting error names the reader that hit the limit, so the expected text differs per
    // syntax.
    const std::string tooDeep = std::string(c.syntax) + ": nesting deeper than 256 levels";
    {
      SCOPED_TRACE("at the limit");
      Config got;
      // maxNesting is the deepest level allowed, 256 by the error text. Rows marked as not
      // decoding at the limit must fail, but not with ErrNestingTooDeep, so depth alone is shown
      // not to be the cause.
      auto st = c.parse(c.doc(maxNesting), got);
      if (c.decodesAtLimit) {
        EXPECT_TRUE(st.has_value()) << st.error().Text();
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_FALSE(errs::Is(st.error(), ErrNestingTooDeep)) << st.error().Text();
      }
    }
    // One level more must fail with the exact nesting text and error, and so must 100 000 levels
    // for the rows marked huge.
    std::vector<size_t> deeper = {maxNesting + 1};
    if (c.huge) deeper.push_back(100'000);
    for (size_t n : deeper) {
      SCOPED_TRACE(n);
      Config got;
      auto st = c.parse(c.doc(n), got);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), tooDeep);
      EXPECT_TRUE(errs::Is(st.error(), ErrNestingTooDeep));
    }
  }
}

TEST(ConfigParse, TomlNestingFollowsStringsCommentsAndDates) {
  // Brackets, dots and quotes inside strings, quoted keys and comments are
  // no structure; dates with a space and the closing quotes of multi-line
  // strings end where the parser ends them.
  const std::string deepText = times("[", 300);
  // Each document hides 300 brackets or dotted parts inside a string, quoted key or comment, so a
  // depth count that looked into them would refuse the document. Others cover a byte-order mark,
  // CRLF line ends, spaced header parts, and multi-line strings whose closing run has extra quotes
  // that stay in the string.
  const std::vector<std::string> decode = {
      "s = \"" + deepText + "\\\"" + deepText + "\"\n",
      "s = '" + deepText + "\\'\n",
      "s = \"\"\"\n" + deepText + "\"\"\n\"\" \\\"\"\"\n" + deepText + "\"\"\"\"\nt = 1\n",
      "s = '''" + deepText + "'' ''''\n",
      "# " + deepText + "\nx = [ # " + deepText + "\n 1, # ]]]\n]\n",
      "\"" + times("a.", 300) + "\" = 1\n'" + times("[a.", 300) + "' = 2\n",
      "[\"" + times("h.", 300) + "\"]\nk = 1\n",
      "d = 1979-05-27 07:32:00 # " + deepText + "\ne = [1979-05-27 07:32:00Z, {t = 1979-05-27 07:32:00}]\n",
      "\xEF\xBB\xBFk = 1\n",
      "k = {a.b.c = [1, {d = \"]\"}]}\r\n[ t . 'u' . \"v\" ]\r\n[[ w ]]\r\n",
  };
  for (const std::string& doc : decode) {
    SCOPED_TRACE(doc.substr(0, 80));
    Config got;
    auto st = parseToml(doc, got);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  // Depth that follows such text is still counted.
  const std::string deepKey = "a" + times(".a", 300) + " = 1\n";
  // Each document puts 301 levels after a tricky construct, so the reader must resume counting
  // correctly after it: a date with a space, multi-line strings ending in five quotes, a string
  // ending in an escaped backslash, a byte-order mark, and an inline table holding } inside a
  // string.
  const std::vector<std::string> refuse = {
      "d = 1979-05-27 07:32:00\n" + deepKey, "s = \"\"\"x\"\"\"\"\"\n" + deepKey,
      "s = '''x'''''\n" + deepKey,           "s = \"a\\\\\"\n" + deepKey,
      "\xEF\xBB\xBF" + tomlHeader(300),      "k = {s = \"}\", t = " + times("[", 300) + "1" + times("]", 300) + "}\n",
  };
  for (const std::string& doc : refuse) {
    SCOPED_TRACE(doc.substr(0, 80));
    Config got;
    auto st = parseToml(doc, got);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "toml: nesting deeper than 256 levels");
  }
}

TEST(ConfigParse, YamlAliasesCannotMultiplyContent) {
  // Ten levels of ten aliases each would stand for 10^10 scalars.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  // Hosts times keys: every host would copy the whole key list.
  std::string hosts = "s: &s " + std::string(100, 'k') + "\nkeys: &k [" + times("*s, ", 2000) +
                      "*s]\nauth: &auth {Authentication Keys: *k}\nRemote Hosts: [" +
                      times("{Address: h, Authentication: *auth}, ", 100) + "{Address: h}]\n";
  // The limit counts what the aliases stand for. The laughs document reaches 10^10 scalars. The
  // hosts document reaches about 100 hosts × 2001 aliases × 100 bytes ≈ 2·10^7 scalar bytes. Both
  // are far past 1 048 576.
  const std::string limitText = "yaml: aliases stand for more than 1048576 nodes and scalar bytes";
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"billion laughs", laughs, limitText},
      {"hosts times keys", hosts, limitText},
      {"alias inside its own node", "Groups: &g [a, *g]\n", "yaml: an alias refers to a node that contains it"},
      {"shared authentication",
       "auth: &auth {Remote User: backup, Authentication Keys: [/k1, /k2]}\n"
       "Remote Hosts:\n  - {Address: h1, Authentication: *auth}\n  - {Address: h2, Authentication: *auth}\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config got;
    auto st = parseYaml(c.doc, got);
    // Only the shared-authentication row decodes: two hosts that refer to one two-key Auth stay
    // under the limit, and the second host must still see both keys.
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      ASSERT_TRUE(got.Hosts.has_value());
      ASSERT_EQ(got.Hosts->size(), 2u);
      ASSERT_TRUE((*got.Hosts)[1].Auth.has_value());
      EXPECT_EQ((*got.Hosts)[1].Auth->AuthKeys, (std::vector<std::string>{"/k1", "/k2"}));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(ConfigLoad, NestingErrorIsWhatLoadingReports) {
  // The reader that found its syntax too deep names the failure; every
  // syntax is still tried, and the failure is still logged as unparsable.
  struct Case {
    const char* name;
    std::string doc;
    const char* hint;
    std::string error;
  };
  // The .json hint runs the JSON reader alone, and an empty hint tries every syntax, the reader
  // that hit its limit supplying the error. A .conf hint is tried as TOML only, so the YAML
  // document there yields the generic ErrBadConf text instead of a nesting error.
  const Case cases[] = {
      {"json by suffix", jsonArrays(100'000), ".json", "json: nesting deeper than 256 levels"},
      {"json by trying", jsonArrays(maxNesting + 1), "", "json: nesting deeper than 256 levels"},
      {"xml by trying", xmlElements(100'000), "", "xml: nesting deeper than 256 levels"},
      {"toml by trying", tomlDottedKey(100'000), "", "toml: nesting deeper than 256 levels"},
      {"yaml by trying", yamlBlockSequences(100'000), "", "yaml: nesting deeper than 256 levels"},
      {"yaml under .conf is tried as toml only", yamlBlockSequences(100'000), ".conf", errs::ErrBadConf.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conftest::RecLogger log;
    auto r = NewConfigBytes(c.doc, c.hint, log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(log.Has(logging::Level::Err, "conf.NewConfigBytes: Failed to properly parse config."));
  }
}

TEST(ConfigScalars, IntegerTexts) {
  struct Case {
    const char* in;
    std::optional<uint64_t> want;
  };
  // parseUintText accepts decimal, octal with a leading 0, 0o or 0O, hex with 0x, binary with 0b,
  // and a leading +, up to the given maximum. It rejects a minus, digits invalid for the base, a
  // bare prefix, underscores, spaces and fractions. Values past the maximum also fail, so 2^64
  // fails against a 64-bit cap and 65536 against 65535.
  const Case cases[] = {
      {"0", 0},
      {"660", 660},
      {"0660", 0660},
      {"0o660", 0660},
      {"0O17", 017},
      {"0x1F", 31},
      {"0b101", 5},
      {"+7", 7},
      {"00", 0},
      {"", {}},
      {"-1", {}},
      {"09", {}},
      {"0o", {}},
      {"0x", {}},
      {"1_000", {}},
      {" 1", {}},
      {"1.0", {}},
      {"18446744073709551615", ~0ull},
      {"18446744073709551616", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseUintText(c.in, ~0ull);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? std::to_string(*r) : r.error().Text());
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
  EXPECT_FALSE(parseUintText("65536", 65535).has_value());
  // parseIntText allows a minus before a prefix. INT64_MIN parses exactly even though its
  // magnitude exceeds INT64_MAX.
  EXPECT_EQ(parseIntText("-0x10", INT64_MIN, INT64_MAX).value_or(0), -16);
  EXPECT_EQ(parseIntText("-9223372036854775808", INT64_MIN, INT64_MAX).value_or(0), INT64_MIN);
  EXPECT_FALSE(parseIntText("9223372036854775808", INT64_MIN, INT64_MAX).has_value());
}

TEST(ConfigScalars, DurationTexts) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const int64_t s = 1'000'000'000;
  // A text is a run of number-and-unit pairs, with units h, m, s, ms, us and ns and an optional
  // sign in front; only 0 may leave out the unit. 1h2m3.5s adds 3600 + 120 + 3.5 s = 3 723 500 000
  // 000 ns. Fractions below a nanosecond are dropped. The limits are exactly INT64_MAX and
  // INT64_MIN, so one nanosecond past either fails, as does 3000000h.
  const Case cases[] = {
      {"30s", 30 * s},
      {"1m30s", 90 * s},
      {"1.5h", 5400 * s},
      {"300ms", 300'000'000},
      {"2us", 2'000},
      {"10ns", 10},
      {"1h2m3.5s", 3723 * s + 500'000'000},
      {".5s", 500'000'000},
      {"1.s", s},
      {"-1.5s", -1'500'000'000},
      {"+2m", 120 * s},
      {"0", 0},
      {"1.0000000001s", s},  // below a nanosecond is dropped
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"2562047h47m16.854775808s", {}},
      {"30", {}},
      {"", {}},
      {"s", {}},
      {".s", {}},
      {"1x", {}},
      {"1 s", {}},
      {"1sec", {}},
      {"1m30", {}},
      {"3000000h", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseDurationText(c.in);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? std::to_string(*r) : r.error().Text());
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(ConfigScalars, DurationFormat) {
  struct Case {
    int64_t in;
    const char* want;
  };
  const int64_t s = 1'000'000'000;
  // Below one second formatDuration uses ns, µs or ms. From one second up it writes h, m and s
  // parts, keeping zero parts after the largest (1h0m0s). A negative value gets a leading minus,
  // INT64_MIN included.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5\u00b5s"},
      {1'500'000, "1.5ms"},
      {30 * s, "30s"},
      {90 * s, "1m30s"},
      {5400 * s, "1h30m0s"},
      {s + 500'000'000, "1.5s"},
      {-30 * s, "-30s"},
      {3600 * s, "1h0m0s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatDuration(c.in), c.want);
    // The round trip runs only on nonzero, whole-microsecond values from one second up to under
    // 1000 s in magnitude; here that is the 30s, 1m30s, 1.5s and −30s rows.
    if (c.in != 0 && c.in > -1000 * s && c.in < 1000 * s && c.in % 1000 == 0 && std::abs(c.in) >= s) {
      EXPECT_EQ(parseDurationText(formatDuration(c.in)).value_or(-1), c.in);
    }
  }
}

}  // namespace
}  // namespace conf
