/*
 * Parses the program's command line into Args using static tables. Each option row holds its long
 * and short name, environment variable, kind and a setter, and each command row lists its own
 * options. Parser walks the words once: it resolves global options anywhere, a command's options
 * only after the command word, and records which rows were given. It then fills every option that
 * was not given from its environment variable, across all commands. The same tables drive the help
 * text, and dumpArgs renders a parsed result for debugging.
 */
#include "cmd/qv_roradere/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "cmd/qv_roradere/consts.hpp"

namespace roradere {
namespace {

// Decides how parseLong and parseShort take a value, and which setter of the row is called:
// setFlag for Flag, setValue for the other two kinds.
enum class Kind {
  Flag,           // no value
  Value,          // a value, attached or in the next word
  OptionalValue,  // a value only when attached; alone it leaves the option absent
};

// One option row. In every row here exactly one of the two setters is set, matching the kind, and
// the other is null. An empty env means the option is never read from the environment.
struct OptDef {
  std::string_view longName;
  char shortName;  // 0: none
  std::string_view env;
  // Hidden rows are still parsed and read from the environment; only the help leaves them out.
  bool hidden;
  Kind kind;
  std::string_view help;
  void (*setFlag)(Args&, bool);
  void (*setValue)(Args&, std::optional<std::string>);
};

// An alias of 0 means no one-letter alias. Hidden commands still parse but are left out of help
// and of the command lists in messages.
struct CmdDef {
  Command cmd;
  std::string_view name;
  char alias;
  bool hidden;
  std::string_view help;
  std::vector<OptDef> opts;
};

constexpr std::string_view helpLocal = "Only perform the operation for this host.";
constexpr std::string_view helpUser = "The username. You will be prompted for it if not provided.";
constexpr std::string_view helpPasswd =
    "The password for the user. You will be prompted for it if not provided. It is recommended to NOT specify this "
    "and be prompted for it instead; it's much more secure. If specified but no password provided as an argument, "
    "one will be automatically generated and returned.";

// M is a pointer to a member of Args, so one definition fills LocalOnly and User of whichever
// command record M names. The lambdas capture nothing and so convert to the plain function
// pointers of OptDef.
template <auto M>
std::vector<OptDef> userOptDefs() {
  return {
      {"local", 0, envLocal, true, Kind::Flag, helpLocal, [](Args& a, bool v) { (a.*M).LocalOnly = v; }, nullptr},
      {"user", 'u', envUser, false, Kind::Value, helpUser, nullptr,
       [](Args& a, std::optional<std::string> v) { (a.*M).User = std::move(v).value_or(""); }},
  };
}

// Adds --passwd as an OptionalValue stored as the optional itself: an absent value stays nullopt,
// while "--passwd=" stores an empty string.
template <auto M>
std::vector<OptDef> modOptDefs() {
  auto v = userOptDefs<M>();
  v.push_back({"passwd", 'p', envPasswd, false, Kind::OptionalValue, helpPasswd, nullptr,
               [](Args& a, std::optional<std::string> val) { (a.*M).Passwd = std::move(val); }});
  return v;
}

// Global options are accepted before or after the command word and are searched before the
// command's own rows.
const std::vector<OptDef>& globalOpts() {
  static const std::vector<OptDef> opts = {
      {"version", 'v', "", false, Kind::Flag, "Print the version and exit.", [](Args& a, bool v) { a.Version = v; },
       nullptr},
      {"detail", 'V', "", false, Kind::Flag, "Print detailed version info and exit.",
       [](Args& a, bool v) { a.DetailVersion = v; }, nullptr},
      {"debug", 'd', envDebug, true, Kind::Flag,
       "If specified, enable debug logging. This WILL log potentially sensitive information, so be careful.",
       [](Args& a, bool v) { a.DoDebug = v; }, nullptr},
  };
  return opts;
}

const std::vector<CmdDef>& commands() {
  // Built once, on first use, by an immediately called lambda. Row order is the order of the help
  // list and of visibleCommandList.
  static const std::vector<CmdDef> cmds = [] {
    std::vector<CmdDef> c;
    // Create and Chpass share the modOptDefs rows, each bound to its own record through the member
    // pointer.
    c.push_back({Command::Create, "create", 'c', false, "Create a new backup user.", modOptDefs<&Args::Create>()});
    // Delete starts from the plain user rows and adds its two flags.
    auto del = userOptDefs<&Args::Delete>();
    del.push_back({"no-delete", 0, "", false, Kind::Flag,
                   "If specified, keep user's primary/dedicated group, system home directory, spool directory, etc. "
                   "The chroot home directory will be kept regardless unless --purge is specified.",
                   [](Args& a, bool v) { a.Delete.NoRemove = v; }, nullptr});
    del.push_back({"purge", 0, "", false, Kind::Flag,
                   "If specified and a chroot root directory is configured, also remove this user's chrooted home "
                   "if it exists.",
                   [](Args& a, bool v) { a.Delete.DoPurge = v; }, nullptr});
    c.push_back({Command::Delete, "delete", 'd', false, "Delete an existing backup user.", std::move(del)});
    c.push_back(
        {Command::Chpass, "chpass", 'p', false, "Change a backup user's password.", modOptDefs<&Args::Chpass>()});
    c.push_back({Command::List,
                 "list",
                 'l',
                 false,
                 "List the backup users on this host.",
                 {
                     {"all", 0, "", true, Kind::Flag, "List all users/groups, not just members of backup groups.",
                      [](Args& a, bool v) { a.List.All = v; }, nullptr},
                     {"sort-id", 0, "", false, Kind::Flag, "If specified, sort by ID rather than username/groupname.",
                      [](Args& a, bool v) { a.List.SortId = v; }, nullptr},
                     {"simple", 0, "", false, Kind::Flag,
                      "If specified, only print user/group names, not additional information.",
                      [](Args& a, bool v) { a.List.Simple = v; }, nullptr},
                 }});
    c.push_back({Command::Sync,
                 "sync",
                 's',
                 true,
                 "Sync the backup users from other hosts. This is usually done automatically.",
                 {
                     {"dry-run", 0, envDryRun, false, Kind::Flag,
                      "Fetch the peers and show what the sync would change, without changing anything.",
                      [](Args& a, bool v) { a.Sync.DryRun = v; }, nullptr},
                 }});
    c.push_back({Command::Export,
                 "export",
                 'x',
                 true,
                 "Export the backup user set for syncing.\n\t\t(This is restricted to only server sync operations and "
                 "cannot be called by/is not intended for backup admins.)",
                 {}});
    c.push_back({Command::Drift,
                 "drift",
                 0,
                 true,
                 "Show every backup user and group across this host and its peers, and where they differ.",
                 {
                     {"json", 0, "", false, Kind::Flag, "Print one JSON document instead of the table.",
                      [](Args& a, bool v) { a.Drift.Json = v; }, nullptr},
                 }});
    return c;
  }();
  return cmds;
}

// Linear search by enum value; the last line is only a fallback to the first row.
const CmdDef& cmdDef(Command c) {
  for (const auto& d : commands()) {
    if (d.cmd == c) return d;
  }
  return commands().front();  // unreachable: every Command has a row
}

// Accepts the full name or, for a one-letter word, the alias: "x" finds export. A row with alias 0
// never matches a one-letter word.
const CmdDef* findCommand(std::string_view word) {
  for (const auto& d : commands()) {
    if (word == d.name || (word.size() == 1 && d.alias != 0 && word[0] == d.alias)) return &d;
  }
  return nullptr;
}

// Joins the visible names with ", " and puts lastSep before the last one. With this table and " or
// " the result is "create, delete, chpass or list".
std::string visibleCommandList(std::string_view lastSep) {
  std::vector<std::string_view> names;
  for (const auto& d : commands()) {
    if (!d.hidden) names.push_back(d.name);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? lastSep : ", ";
    out += names[i];
  }
  return out;
}

// Boolean words accepted from the environment.
std::optional<bool> parseBool(std::string_view s) {
  // The empty string counts as true, so a flag variable that is set but empty turns the flag on.
  static const std::set<std::string_view> yes = {"", "1", "t", "T", "true", "True", "TRUE"};
  static const std::set<std::string_view> no = {"0", "f", "F", "false", "False", "FALSE"};
  if (yes.contains(s)) return true;
  if (no.contains(s)) return false;
  return std::nullopt;
}

// Examples: "-u, --user" when both names exist, "--local" with no short name, "-x" with no long
// name.
std::string optName(const OptDef& o) {
  if (o.shortName != 0 && !o.longName.empty()) return fmt::format("-{}, --{}", o.shortName, o.longName);
  if (o.shortName != 0) return fmt::format("-{}", o.shortName);
  return fmt::format("--{}", o.longName);
}

// One-shot parser over the borrowed argv and env, which must outlive it; parseArgs builds and runs
// it in one expression. res_ is filled as the words are walked and moved out by run.
class Parser {
 public:
  Parser(std::span<const std::string> argv, const EnvLookup& env) : argv_(argv), env_(env) {}

  ParseResult run() {
    // A parse error ends here with Outcome::Error and its text already set by fail.
    if (!parseWords()) return std::move(res_);
    // Help wins over everything after it: the environment is not read. The help describes the
    // command only if its word came before -h.
    if (helpAsked_) {
      res_.outcome = ParseResult::Outcome::Help;
      res_.text = helpText(res_.command);
      return std::move(res_);
    }
    if (!applyEnvironment()) return std::move(res_);
    // This check comes after the environment, so a bad boolean in a variable is reported in
    // preference to a missing command.
    if (!res_.command) {
      res_.outcome = ParseResult::Outcome::NoCommand;
      res_.text = fmt::format("please specify a command: {}", visibleCommandList(" or "));
    }
    return std::move(res_);
  }

 private:
  // Always returns false, so callers can write return fail(...).
  bool fail(std::string text) {
    res_.outcome = ParseResult::Outcome::Error;
    res_.text = std::move(text);
    return false;
  }

  // Global rows win over command rows with the same name. Command rows are searched only once the
  // command word has been read, so "--user bob create" fails as an unknown option.
  const OptDef* findLong(std::string_view name) const {
    for (const auto& o : globalOpts()) {
      if (o.longName == name) return &o;
    }
    if (cmd_ != nullptr) {
      for (const auto& o : cmd_->opts) {
        if (o.longName == name) return &o;
      }
    }
    return nullptr;
  }

  // Same search order and same command-word rule as findLong.
  const OptDef* findShort(char c) const {
    for (const auto& o : globalOpts()) {
      if (o.shortName == c) return &o;
    }
    if (cmd_ != nullptr) {
      for (const auto& o : cmd_->opts) {
        if (o.shortName == c) return &o;
      }
    }
    return nullptr;
  }

  // Records the row's address so applyEnvironment does not overwrite a command-line value. A Flag
  // is only ever set to true here.
  void set(const OptDef& o, std::optional<std::string> value) {
    given_.insert(&o);
    if (o.kind == Kind::Flag) {
      o.setFlag(res_.args, true);
    } else {
      o.setValue(res_.args, std::move(value));
    }
  }

  // Walks the words; false (with res_ set) on the first error or help.
  bool parseWords() {
    bool optionsEnded = false;
    for (size_t i = 0; i < argv_.size(); ++i) {
      const std::string& w = argv_[i];
      if (optionsEnded) {
        res_.leftover.push_back(w);
      } else if (w == "--") {
        optionsEnded = true;
      } else if (w.starts_with("--")) {
        if (!parseLong(w, i)) return false;
      } else if (w.size() > 1 && w[0] == '-') {
        if (!parseShort(w, i)) return false;
      } else if (cmd_ == nullptr) {
        cmd_ = findCommand(w);
        if (cmd_ == nullptr) {
          return fail(fmt::format("unknown command '{}'; please specify one of: {}", w, visibleCommandList(", ")));
        }
        res_.command = cmd_->cmd;
      } else {
        res_.leftover.push_back(w);
      }
      // -h stops the walk, so words after it are never checked for errors.
      if (helpAsked_) return true;
    }
    return true;
  }

  bool parseLong(const std::string& w, size_t& i) {
    // Splits at the first '=': "--user=a=b" gives user the value "a=b".
    std::string_view body = std::string_view(w).substr(2);
    std::optional<std::string> attached;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      attached = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    // --help is not a table row; it only sets helpAsked_, and any attached value is refused.
    if (body == "help") {
      if (attached) return fail("option '--help' takes no value");
      helpAsked_ = true;
      return true;
    }
    const OptDef* o = findLong(body);
    if (o == nullptr) return fail(fmt::format("unknown option '--{}'", body));
    switch (o->kind) {
      case Kind::Flag:
        if (attached) return fail(fmt::format("option '{}' takes no value", optName(*o)));
        set(*o, std::nullopt);
        return true;
      // Only an attached value counts. "--passwd secret" marks Passwd given but absent, and
      // "secret" becomes a leftover word.
      case Kind::OptionalValue:
        set(*o, std::move(attached));
        return true;
      case Kind::Value:
        if (!attached) {
          if (!nextValue(i, attached)) return fail(fmt::format("option '{}' needs a value", optName(*o)));
        }
        set(*o, std::move(attached));
        return true;
    }
    return true;
  }

  // One word of short options: flags may be clustered ("-vd"); an option
  // with a value takes the rest of the word as it stands ("-ubob").
  bool parseShort(const std::string& w, size_t& i) {
    // Example: "-vd" sets version and debug, and "-ubob" sets the user to "bob".
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      // An 'h' anywhere in a cluster asks for help, so "-vh" sets version and then stops.
      if (c == 'h') {
        helpAsked_ = true;
        return true;
      }
      const OptDef* o = findShort(c);
      if (o == nullptr) return fail(fmt::format("unknown option '-{}'", c));
      if (o->kind == Kind::Flag) {
        // "-v=1" is refused, but in "-v1" the '1' is read as the next option letter and fails as
        // unknown.
        if (j + 1 < w.size() && w[j + 1] == '=') {
          return fail(fmt::format("option '{}' takes no value", optName(*o)));
        }
        set(*o, std::nullopt);
        continue;
      }
      // A value option takes the rest of the word even when it starts with '=': "-u=bob" gives the
      // user "=bob".
      if (j + 1 < w.size()) {
        set(*o, w.substr(j + 1));
        return true;
      }
      // The option letter ends the word: no attached value.
      std::optional<std::string> value;
      // An OptionalValue letter at the end of the word reads no next word; the option is marked
      // given with an absent value.
      if (o->kind == Kind::Value && !nextValue(i, value)) {
        return fail(fmt::format("option '{}' needs a value", optName(*o)));
      }
      set(*o, std::move(value));
      return true;
    }
    return true;
  }

  // The next word as an option's value, unless it is missing or is itself an
  // option.
  bool nextValue(size_t& i, std::optional<std::string>& out) {
    // For "-u -x" the value is refused and the error says --user needs a value. A lone "-" has
    // size 1 and is accepted as a value.
    if (i + 1 >= argv_.size()) return false;
    const std::string& next = argv_[i + 1];
    if (next.size() > 1 && next[0] == '-') return false;
    out = next;
    ++i;
    return true;
  }

  // Fills every option not given on the command line from its environment
  // variable, for every command's record.
  bool applyEnvironment() {
    // A command-line value is never overridden, and a row with no env name is skipped. Value text
    // is stored as it is, so a set but empty variable gives an empty value; for --passwd that
    // means an empty password, not an absent one.
    auto apply = [this](const OptDef& o, bool onCommandLine) {
      if (o.env.empty() || onCommandLine) return true;
      auto value = env_(o.env);
      if (!value) return true;
      if (o.kind == Kind::Flag) {
        auto b = parseBool(*value);
        if (!b) return fail(fmt::format("invalid boolean value '{}' in {}", *value, o.env));
        o.setFlag(res_.args, *b);
      } else {
        o.setValue(res_.args, std::move(*value));
      }
      return true;
    };
    // Walks every command's rows, not only the chosen command's, so each record in Args is filled.
    for (const auto& o : globalOpts()) {
      // The first bad boolean ends the run with an Error outcome.
      if (!apply(o, given_.contains(&o))) return false;
    }
    for (const auto& d : commands()) {
      for (const auto& o : d.opts) {
        if (!apply(o, given_.contains(&o))) return false;
      }
    }
    return true;
  }

  std::span<const std::string> argv_;
  const EnvLookup& env_;
  ParseResult res_;
  const CmdDef* cmd_ = nullptr;
  // Addresses of the rows set from the command line; the rows live in static tables, so the
  // addresses stay valid.
  std::set<const OptDef*> given_;
  bool helpAsked_ = false;
};

struct HelpRow {
  std::string left;
  std::string right;
};

// Pads the left column to the widest entry. With lefts "ab" and "abcd" the width is 4, so both
// right texts start in the same column.
std::string renderRows(const std::vector<HelpRow>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const auto& r : rows) out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
  return out;
}

HelpRow optRow(const OptDef& o) {
  // Four spaces stand in for "-x, " so long names line up.
  std::string left = o.shortName != 0 ? fmt::format("-{}, ", o.shortName) : "    ";
  left += fmt::format("--{}", o.longName);
  // "=" marks a value that is needed, "[=]" one that is optional and must be attached.
  if (o.kind == Kind::Value) left += "=";
  if (o.kind == Kind::OptionalValue) left += "[=]";
  std::string right(o.help);
  // The variable name, if any, follows the help text as " [$NAME]".
  if (!o.env.empty()) right += fmt::format(" [${}]", o.env);
  return {std::move(left), std::move(right)};
}

std::string yesNo(bool b) { return b ? "true" : "false"; }

// Shows only whether the password is absent, empty or set, never its text.
std::string passwdState(const std::optional<std::string>& p) {
  if (!p) return "absent";
  return p->empty() ? "empty" : "set";
}

std::string dumpUserOpts(const UserOpts& u) {
  // {:?} writes the user name quoted and escaped.
  return fmt::format("    LocalOnly (bool): {}\n    User (string): {:?}\n", yesNo(u.LocalOnly), u.User);
}

}  // namespace

std::string_view commandName(Command c) { return cmdDef(c).name; }

ParseResult parseArgs(std::span<const std::string> argv, const EnvLookup& env) { return Parser(argv, env).run(); }

std::string helpText(std::optional<Command> cmd) {
  std::string out = "Usage:\n";
  if (cmd) {
    // With a command, the usage line names it and adds a part like "[create-OPTIONS]" when the
    // command has options.
    out += fmt::format("  {} [OPTIONS] {}", programName, commandName(*cmd));
    if (!cmdDef(*cmd).opts.empty()) out += fmt::format(" [{}-OPTIONS]", commandName(*cmd));
    out += fmt::format("\n\n{}\n", cmdDef(*cmd).help);
  } else {
    out += fmt::format("  {} [OPTIONS] <command>\n", programName);
  }
  std::vector<HelpRow> global;
  for (const auto& o : globalOpts()) {
    if (!o.hidden) global.push_back(optRow(o));
  }
  out += "\nApplication Options:\n" + renderRows(global);
  out += "\nHelp Options:\n" + renderRows({{"-h, --help", "Show this help message"}});
  if (cmd) {
    std::vector<HelpRow> rows;
    for (const auto& o : cmdDef(*cmd).opts) {
      if (!o.hidden) rows.push_back(optRow(o));
    }
    if (!rows.empty()) out += fmt::format("\n[{} command options]\n", commandName(*cmd)) + renderRows(rows);
  } else {
    std::vector<HelpRow> rows;
    for (const auto& d : commands()) {
      // Each visible command's help is followed by its alias letter.
      if (!d.hidden) rows.push_back({std::string(d.name), fmt::format("{} (alias: {})", d.help, d.alias)});
    }
    out += "\nAvailable commands:\n" + renderRows(rows);
  }
  // The caller adds the final line break.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string dumpArgs(const Args& a) {
  std::string out = "Args{\n";
  out += fmt::format("  Version (bool): {}\n", yesNo(a.Version));
  out += fmt::format("  DetailVersion (bool): {}\n", yesNo(a.DetailVersion));
  out += fmt::format("  DoDebug (bool): {}\n", yesNo(a.DoDebug));
  // Renders Create and Chpass, which share ModOpts.
  auto mod = [](std::string_view name, const ModOpts& m) {
    return fmt::format("  {} (ModOpts):\n{}    Passwd (optional string): {}\n", name, dumpUserOpts(m),
                       passwdState(m.Passwd));
  };
  out += mod("Create", a.Create);
  out += fmt::format("  Delete (DeleteOpts):\n{}    NoRemove (bool): {}\n    DoPurge (bool): {}\n",
                     dumpUserOpts(a.Delete), yesNo(a.Delete.NoRemove), yesNo(a.Delete.DoPurge));
  out += mod("Chpass", a.Chpass);
  out += fmt::format("  List (ListOpts):\n    All (bool): {}\n    SortId (bool): {}\n    Simple (bool): {}\n",
                     yesNo(a.List.All), yesNo(a.List.SortId), yesNo(a.List.Simple));
  out += fmt::format("  Sync (SyncOpts):\n    DryRun (bool): {}\n", yesNo(a.Sync.DryRun));
  // A plain string, not a format, so the braces print as "{}"; ExportOpts has no fields.
  out += "  Export (ExportOpts): {}\n";
  // The "}}" in the format prints the closing "}" of the dump, which ends without a line break.
  out += fmt::format("  Drift (DriftOpts):\n    Json (bool): {}\n}}", yesNo(a.Drift.Json));
  return out;
}

}  // namespace roradere
