/*
 * Drives parseArgs with argument vectors and a fake environment map, then checks the ParseResult
 * it returns: the outcome (Ok, Error, NoCommand or Help), the command chosen, the per-command
 * option records in args, the left-over words and the message text. Each table-driven test runs
 * every row through the local parse helper and labels failures with describe's rendering of that
 * row. helpText and dumpArgs are checked directly against what the parser produces. The sync,
 * export and drift commands are checked both to parse and to stay out of the general help.
 */
#include "cmd/qv_roradere/args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace roradere {
namespace {

using Env = std::map<std::string, std::string>;
using Outcome = ParseResult::Outcome;

// Adapts the map to the lookup callback that parseArgs takes. A name missing from the map yields
// nullopt, so an unset variable and a variable set to the empty string stay distinct, and the
// boolean and password rows depend on that difference.
ParseResult parse(const std::vector<std::string>& argv, const Env& env = {}) {
  return parseArgs(argv, [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Renders a row for SCOPED_TRACE, putting each word in brackets so that empty strings and leading
// spaces show; argv {"-p"} with VAZEDAR_PASSWD="" becomes "argv: [-p] env VAZEDAR_PASSWD=[]".
std::string describe(const std::vector<std::string>& argv, const Env& env) {
  std::string s = "argv:";
  for (const auto& a : argv) s += " [" + a + "]";
  for (const auto& [k, v] : env) s += " env " + k + "=[" + v + "]";
  return s;
}

TEST(Args, PasswdStates) {
  using P = std::optional<std::string>;
  // create and chpass are the expected Passwd of each record: nullopt means no value at all, and
  // "" means a value that is empty.
  struct Case {
    std::vector<std::string> argv;
    Env env;
    P create, chpass;
    // With VAZEDAR_PASSWD set, both records take its value on any command. The record whose option
    // appears on the command line keeps the command-line result even when that result is nullopt:
    // create --passwd leaves Create at nullopt while Chpass still gets envpw.
    std::vector<std::string> leftover;
  };
  // A short option's attached text is its whole value, so -p=secret yields "=secret" while
  // --passwd=secret drops the equals sign; a value is taken only when attached, never from the
  // following word.
  const std::vector<Case> cases = {
      {{"create", "--passwd=secret"}, {}, "secret", std::nullopt, {}},
      {{"create", "-psecret"}, {}, "secret", std::nullopt, {}},
      {{"create", "-p=secret"}, {}, "=secret", std::nullopt, {}},
      {{"create", "--passwd="}, {}, "", std::nullopt, {}},
      {{"create", "--passwd=a=b c"}, {}, "a=b c", std::nullopt, {}},
      {{"create", "--passwd"}, {}, std::nullopt, std::nullopt, {}},
      {{"create", "-p"}, {}, std::nullopt, std::nullopt, {}},
      // A following word is never the value.
      {{"create", "-p", "next"}, {}, std::nullopt, std::nullopt, {"next"}},
      {{"create", "--passwd", "next"}, {}, std::nullopt, std::nullopt, {"next"}},
      {{"chpass", "-pX"}, {}, std::nullopt, "X", {}},
      // The environment fills every command's record...
      {{"list"}, {{"VAZEDAR_PASSWD", ""}}, "", "", {}},
      {{"list"}, {{"VAZEDAR_PASSWD", "envpw"}}, "envpw", "envpw", {}},
      // ...but not an option given on the command line, even alone.
      {{"create", "--passwd"}, {{"VAZEDAR_PASSWD", "envpw"}}, std::nullopt, "envpw", {}},
      {{"create", "--passwd=cli"}, {{"VAZEDAR_PASSWD", "envpw"}}, "cli", "envpw", {}},
      {{"chpass", "-p"}, {{"VAZEDAR_PASSWD", ""}}, "", std::nullopt, {}},
  };
  // A row that fails to parse stops the whole test at ASSERT_EQ and shows the parser's own text,
  // before any field is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.argv, c.env));
    auto r = parse(c.argv, c.env);
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.text;
    EXPECT_EQ(r.args.Create.Passwd, c.create);
    EXPECT_EQ(r.args.Chpass.Passwd, c.chpass);
    EXPECT_EQ(r.leftover, c.leftover);
  }
}

TEST(Args, CommandsAndAliases) {
  // Each command has a one-letter alias; chpass's alias is p, not its initial.
  const std::vector<std::pair<std::string, Command>> cases = {
      {"create", Command::Create}, {"c", Command::Create}, {"delete", Command::Delete}, {"d", Command::Delete},
      {"chpass", Command::Chpass}, {"p", Command::Chpass}, {"list", Command::List},     {"l", Command::List},
      {"sync", Command::Sync},     {"s", Command::Sync},   {"export", Command::Export}, {"x", Command::Export},
  };
  for (const auto& [word, cmd] : cases) {
    SCOPED_TRACE(word);
    auto r = parse({word});
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.text;
    EXPECT_EQ(r.command, cmd);
  }
  // commandName gives the full command word, not the alias.
  EXPECT_EQ(commandName(Command::Chpass), "chpass");
}

TEST(Args, OptionValues) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::function<void(const ParseResult&)> check;
  };
  // In the environment rows one variable fills the same-named field of every command record, and a
  // command-line -u overrides only its own command's record: chpass -u dave leaves Create at
  // carol.
  const std::vector<Case> cases = {
      {{"delete", "-u", "bob"}, {}, [](const ParseResult& r) { EXPECT_EQ(r.args.Delete.User, "bob"); }},
      {{"delete", "-ubob"}, {}, [](const ParseResult& r) { EXPECT_EQ(r.args.Delete.User, "bob"); }},
      {{"delete", "--user", "bob"}, {}, [](const ParseResult& r) { EXPECT_EQ(r.args.Delete.User, "bob"); }},
      {{"delete", "--user=bob"}, {}, [](const ParseResult& r) { EXPECT_EQ(r.args.Delete.User, "bob"); }},
      {{"delete", "--no-delete", "--purge", "--local"},
       {},
       [](const ParseResult& r) {
         EXPECT_TRUE(r.args.Delete.NoRemove);
         EXPECT_TRUE(r.args.Delete.DoPurge);
         EXPECT_TRUE(r.args.Delete.LocalOnly);
         EXPECT_FALSE(r.args.Create.LocalOnly);
       }},
      // A bare word is left over, never the user name.
      {{"create", "alice"},
       {},
       [](const ParseResult& r) {
         EXPECT_EQ(r.args.Create.User, "");
         EXPECT_EQ(r.leftover, std::vector<std::string>{"alice"});
       }},
      // Options still count after a left-over word.
      {{"create", "alice", "-u", "bob"}, {}, [](const ParseResult& r) { EXPECT_EQ(r.args.Create.User, "bob"); }},
      {{"list", "--all", "--sort-id", "--simple"},
       {},
       [](const ParseResult& r) {
         EXPECT_TRUE(r.args.List.All);
         EXPECT_TRUE(r.args.List.SortId);
         EXPECT_TRUE(r.args.List.Simple);
       }},
      // The same variable serves every command that has the option.
      {{"sync"},
       {{"VAZEDAR_USER", "carol"}, {"VAZEDAR_LOCAL", "1"}},
       [](const ParseResult& r) {
         EXPECT_EQ(r.args.Create.User, "carol");
         EXPECT_EQ(r.args.Delete.User, "carol");
         EXPECT_EQ(r.args.Chpass.User, "carol");
         EXPECT_TRUE(r.args.Create.LocalOnly && r.args.Delete.LocalOnly && r.args.Chpass.LocalOnly);
       }},
      {{"chpass", "-u", "dave"},
       {{"VAZEDAR_USER", "carol"}},
       [](const ParseResult& r) {
         EXPECT_EQ(r.args.Chpass.User, "dave");
         EXPECT_EQ(r.args.Create.User, "carol");
       }},
      // Global options before or after the command; short flags cluster.
      {{"list", "-d"}, {}, [](const ParseResult& r) { EXPECT_TRUE(r.args.DoDebug); }},
      {{"--debug", "list"}, {}, [](const ParseResult& r) { EXPECT_TRUE(r.args.DoDebug); }},
      {{"-vV", "list"},
       {},
       [](const ParseResult& r) {
         EXPECT_TRUE(r.args.Version);
         EXPECT_TRUE(r.args.DetailVersion);
       }},
      {{"create", "-dubob"},
       {},
       [](const ParseResult& r) {
         // In the cluster -dubob, d is a flag, so parsing goes on within the same word; u takes a
         // value, so the rest of the word, bob, becomes that value.
         EXPECT_TRUE(r.args.DoDebug);
         EXPECT_EQ(r.args.Create.User, "bob");
       }},
      // "--" ends option parsing.
      {{"create", "--", "--bogus", "-u", "x"},
       {},
       [](const ParseResult& r) {
         // After --, every word is left over, including words that look like options.
         EXPECT_EQ(r.args.Create.User, "");
         EXPECT_EQ(r.leftover, (std::vector<std::string>{"--bogus", "-u", "x"}));
       }},
      // A command-line flag is not overridden by its variable.
      {{"--debug", "list"}, {{"VAZEDAR_DEBUG", "false"}}, [](const ParseResult& r) { EXPECT_TRUE(r.args.DoDebug); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.argv, c.env));
    auto r = parse(c.argv, c.env);
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.text;
    c.check(r);
  }
}

TEST(Args, EnvironmentBooleans) {
  // The empty string counts as true, so a variable that is merely set turns the flag on. The true
  // spellings are 1, t, T, true, True and TRUE, and the false loop mirrors them with 0, f and
  // false.
  for (std::string v : {"", "1", "t", "T", "true", "True", "TRUE"}) {
    SCOPED_TRACE("true: [" + v + "]");
    auto r = parse({"list"}, {{"VAZEDAR_DEBUG", v}, {"VAZEDAR_LOCAL", v}});
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.text;
    EXPECT_TRUE(r.args.DoDebug);
    EXPECT_TRUE(r.args.Delete.LocalOnly);
  }
  for (std::string v : {"0", "f", "F", "false", "False", "FALSE"}) {
    SCOPED_TRACE("false: [" + v + "]");
    auto r = parse({"list"}, {{"VAZEDAR_DEBUG", v}, {"VAZEDAR_LOCAL", v}});
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.text;
    EXPECT_FALSE(r.args.DoDebug);
    EXPECT_FALSE(r.args.Delete.LocalOnly);
  }
}

TEST(Args, Errors) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::string text;
  };
  // -u followed by --local reports a missing value, so a word that starts with a dash is not taken
  // as a value. The unknown-command text names only create, delete, chpass and list. Environment
  // booleans are checked even for -v alone or an empty argv, and a leading space makes " 1"
  // invalid.
  const std::vector<Case> cases = {
      {{"--bogus"}, {}, "unknown option '--bogus'"},
      {{"-z"}, {}, "unknown option '-z'"},
      {{"list", "-vz"}, {}, "unknown option '-z'"},
      // A command's options only after the command.
      {{"--local", "create"}, {}, "unknown option '--local'"},
      {{"list", "--user=x"}, {}, "unknown option '--user'"},
      {{"sync", "-p"}, {}, "unknown option '-p'"},
      {{"frobnicate"}, {}, "unknown command 'frobnicate'; please specify one of: create, delete, chpass, list"},
      {{"create", "-u"}, {}, "option '-u, --user' needs a value"},
      {{"create", "--user"}, {}, "option '-u, --user' needs a value"},
      {{"create", "-u", "--local"}, {}, "option '-u, --user' needs a value"},
      {{"--debug=true", "list"}, {}, "option '-d, --debug' takes no value"},
      {{"-d=1", "list"}, {}, "option '-d, --debug' takes no value"},
      {{"--help=x"}, {}, "option '--help' takes no value"},
      // Bad booleans fail every run, whatever the command.
      {{"list"}, {{"VAZEDAR_LOCAL", "maybe"}}, "invalid boolean value 'maybe' in VAZEDAR_LOCAL"},
      {{"-v"}, {{"VAZEDAR_LOCAL", "yes"}}, "invalid boolean value 'yes' in VAZEDAR_LOCAL"},
      {{"export"}, {{"VAZEDAR_DEBUG", "on"}}, "invalid boolean value 'on' in VAZEDAR_DEBUG"},
      {{}, {{"VAZEDAR_DEBUG", " 1"}}, "invalid boolean value ' 1' in VAZEDAR_DEBUG"},
      // The first problem wins, even over a later help request.
      {{"--bogus", "--help"}, {}, "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.argv, c.env));
    auto r = parse(c.argv, c.env);
    EXPECT_EQ(r.outcome, Outcome::Error);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(Args, NoCommand) {
  // In {"--", "list"} option parsing ends before any command word, so list is left over and no
  // command is chosen.
  for (const auto& argv : std::vector<std::vector<std::string>>{{}, {"-v"}, {"-V", "-d"}, {"--", "list"}}) {
    SCOPED_TRACE(describe(argv, {}));
    auto r = parse(argv);
    EXPECT_EQ(r.outcome, Outcome::NoCommand);
    EXPECT_EQ(r.text, "please specify a command: create, delete, chpass or list");
    EXPECT_FALSE(r.command);
  }
  // The flags are still read.
  auto r = parse({"-v"}, {{"VAZEDAR_DEBUG", ""}});
  // Even with the NoCommand outcome, -v sets Version and the empty VAZEDAR_DEBUG sets DoDebug.
  EXPECT_TRUE(r.args.Version);
  EXPECT_TRUE(r.args.DoDebug);
}

TEST(Args, HelpLeavesHiddenItemsOut) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> shown, hidden;
  };
  // Each row lists strings that must appear and strings that must not. --debug, --local, --all and
  // the sync and export commands stay out of every help text shown. -vh still yields Help because
  // the h in the cluster asks for it.
  const std::vector<Case> cases = {
      {{"--help"},
       {"-v, --version", "Print the version and exit.", "-V, --detail", "-h, --help", "create", "delete", "chpass",
        "list", "Create a new backup user.", "List the backup users on this host."},
       {"--debug", "sync", "export", "Sync the backup users", "Export the backup user set", "--user"}},
      {{"-h"}, {"-v, --version", "chpass"}, {"--debug", "sync", "export"}},
      {{"-vh"}, {"-v, --version"}, {"--debug"}},
      {{"create", "--help"},
       {"Create a new backup user.", "-u, --user=", "-p, --passwd[=]", "[$VAZEDAR_USER]", "[$VAZEDAR_PASSWD]",
        "it's much more secure"},
       {"--local", "VAZEDAR_LOCAL", "--debug"}},
      {{"delete", "-h"}, {"--no-delete", "--purge", "-u, --user="}, {"--local", "--passwd"}},
      {{"list", "-h"}, {"--sort-id", "--simple"}, {"--all", "--user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.argv, {}));
    auto r = parse(c.argv);
    ASSERT_EQ(r.outcome, Outcome::Help);
    // The text must equal helpText for the command the parser chose (nullopt for the general help)
    // and must not end in a newline.
    EXPECT_EQ(r.text, helpText(r.command));
    EXPECT_FALSE(r.text.ends_with("\n"));
    for (const auto& s : c.shown) EXPECT_NE(r.text.find(s), std::string::npos) << "missing: " << s << "\n" << r.text;
    for (const auto& s : c.hidden) EXPECT_EQ(r.text.find(s), std::string::npos) << "shown: " << s << "\n" << r.text;
  }
  // The hidden commands still work.
  EXPECT_EQ(parse({"sync"}).outcome, Outcome::Ok);
  // The hidden items are only left out of the help; they still parse.
  EXPECT_EQ(parse({"export"}).outcome, Outcome::Ok);
  EXPECT_TRUE(parse({"list", "--all"}).args.List.All);
}

TEST(Args, DumpNeverShowsPassword) {
  Args a;
  a.DoDebug = true;
  a.Create.User = "alice";
  a.Create.Passwd = "hunter2-secret";
  a.Chpass.Passwd = "";
  a.List.SortId = true;
  // dumpArgs prints Passwd only as set, empty or absent, never its text. It indents fields two
  // spaces per level, gives each type in parentheses, and prints an options record with no fields
  // as {}.
  std::string d = dumpArgs(a);
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  const std::vector<std::string> lines = {
      "  DoDebug (bool): true\n",
      "  Create (ModOpts):\n    LocalOnly (bool): false\n    User (string): \"alice\"\n"
      "    Passwd (optional string): set\n",
      "  Chpass (ModOpts):\n    LocalOnly (bool): false\n    User (string): \"\"\n    Passwd (optional string): "
      "empty\n",
      "    NoRemove (bool): false\n    DoPurge (bool): false\n",
      "    SortId (bool): true\n",
      "  Sync (SyncOpts):\n    DryRun (bool): false\n",
      "  Export (ExportOpts): {}\n",
  };
  for (const auto& l : lines) EXPECT_NE(d.find(l), std::string::npos) << "missing: " << l << "\n" << d;
  // Once the optional is reset, the same field reads absent.
  a.Create.Passwd.reset();
  EXPECT_NE(dumpArgs(a).find("Passwd (optional string): absent"), std::string::npos);
}

}  // namespace
}  // namespace roradere

namespace roradere {
namespace {

// VAZEDAR_DRY_RUN behaves like the other environment booleans. The empty string means true. The
// variable is checked on every run, so yes fails even for list. --dry-run on the command line wins
// over a 0 in the environment.
TEST(Args, DryRunAndDrift) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    Outcome outcome;
    std::optional<Command> command;
    bool dryRun, json;
  };
  const std::vector<Case> cases = {
      {{"sync", "--dry-run"}, {}, Outcome::Ok, Command::Sync, true, false},
      {{"sync"}, {}, Outcome::Ok, Command::Sync, false, false},
      {{"sync"}, {{"VAZEDAR_DRY_RUN", ""}}, Outcome::Ok, Command::Sync, true, false},
      {{"s"}, {{"VAZEDAR_DRY_RUN", "1"}}, Outcome::Ok, Command::Sync, true, false},
      {{"sync"}, {{"VAZEDAR_DRY_RUN", "FALSE"}}, Outcome::Ok, Command::Sync, false, false},
      // The command line wins over the environment.
      {{"sync", "--dry-run"}, {{"VAZEDAR_DRY_RUN", "0"}}, Outcome::Ok, Command::Sync, true, false},
      // Read on every run: a bad value fails any command.
      {{"list"}, {{"VAZEDAR_DRY_RUN", "yes"}}, Outcome::Error, std::nullopt, false, false},
      {{"drift"}, {}, Outcome::Ok, Command::Drift, false, false},
      {{"drift", "--json"}, {}, Outcome::Ok, Command::Drift, false, true},
      {{"-d", "drift", "--json"}, {}, Outcome::Ok, Command::Drift, false, true},
      // Each option belongs to its command only.
      {{"list", "--dry-run"}, {}, Outcome::Error, std::nullopt, false, false},
      {{"sync", "--json"}, {}, Outcome::Error, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.argv, c.env));
    auto r = parse(c.argv, c.env);
    ASSERT_EQ(r.outcome, c.outcome) << r.text;
    // Rows expected to fail skip the field checks, so their args are never compared.
    if (c.outcome != Outcome::Ok) continue;
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.args.Sync.DryRun, c.dryRun);
    EXPECT_EQ(r.args.Drift.Json, c.json);
  }
  // Both stay out of the general help; the dry run is in sync's own.
  const std::string help = helpText(std::nullopt);
  EXPECT_EQ(help.find("drift"), std::string::npos) << help;
  EXPECT_EQ(help.find("dry-run"), std::string::npos) << help;
  EXPECT_NE(helpText(Command::Sync).find("--dry-run"), std::string::npos);
  EXPECT_NE(helpText(Command::Sync).find("[$VAZEDAR_DRY_RUN]"), std::string::npos);
}

}  // namespace
}  // namespace roradere
