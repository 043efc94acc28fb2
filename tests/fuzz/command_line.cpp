// Fuzz target of the command-line parser. The input is a list of items
// separated by NUL bytes: an item "$NAME=value" sets an environment variable
// ("$NAME" alone sets it empty), every other item is an argument word.
//
// The input is parsed three ways: as given, without the environment, and
// with the environment but no words. Properties: the outcome is consistent
// (a command exactly when Ok, a text for help, errors and a missing
// command; help is the help of the command named so far and shows no
// hidden option); the environment is looked up only by its known names and
// never changes which command is chosen nor the words left over; every
// record other than the chosen command's comes from the environment alone;
// in the chosen command's record each value comes from the words or the
// environment, and a value the words set wins.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/qv_roradere/args.hpp"
#include "cmd/qv_roradere/consts.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using fuzzcheck::Check;
using roradere::Command;
using roradere::ParseResult;
using Outcome = roradere::ParseResult::Outcome;

const std::set<std::string_view>& knownNames() {
  static const std::set<std::string_view> names = {roradere::envDebug, roradere::envLocal, roradere::envUser,
                                                   roradere::envPasswd, roradere::envDryRun};
  return names;
}

ParseResult parse(const std::vector<std::string>& words, const std::map<std::string, std::string>& env) {
  return roradere::parseArgs(words, [&env](std::string_view name) -> std::optional<std::string> {
    Check(knownNames().contains(name), "the environment is looked up only by its known names");
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// A value of the chosen command comes from the words or else from the
// environment; one the words set differently from the default wins.
template <class T>
void checkSource(const T& got, const T& words, const T& env, const T& unset, const char* what) {
  Check(got == words || got == env, what);
  if (words != unset) Check(got == words, what);
}

bool sameUserOpts(const roradere::UserOpts& a, const roradere::UserOpts& b) {
  return a.LocalOnly == b.LocalOnly && a.User == b.User;
}
bool sameModOpts(const roradere::ModOpts& a, const roradere::ModOpts& b) {
  return sameUserOpts(a, b) && a.Passwd == b.Passwd;
}
bool sameDeleteOpts(const roradere::DeleteOpts& a, const roradere::DeleteOpts& b) {
  return sameUserOpts(a, b) && a.NoRemove == b.NoRemove && a.DoPurge == b.DoPurge;
}
bool sameListOpts(const roradere::ListOpts& a, const roradere::ListOpts& b) {
  return a.All == b.All && a.SortId == b.SortId && a.Simple == b.Simple;
}

void checkOutcome(const ParseResult& r) {
  switch (r.outcome) {
    case Outcome::Ok:
      Check(r.command.has_value(), "an Ok outcome has a command");
      break;
    case Outcome::NoCommand:
      Check(!r.command && !r.text.empty(), "a missing command is said");
      break;
    case Outcome::Help:
      Check(r.text == roradere::helpText(r.command), "help is the help of the command named so far");
      for (const char* hidden : {"--local", "--debug", "--all"}) {
        Check(r.text.find(hidden) == std::string::npos, "help shows no hidden option");
      }
      break;
    case Outcome::Error:
      Check(!r.text.empty(), "an error says what is wrong");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::map<std::string, std::string> env;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty()) {
    for (std::string_view item : fuzzcheck::SplitOn(in, fuzzcheck::kSeparator)) {
      if (item.starts_with('$')) {
        item.remove_prefix(1);
        size_t eq = item.find('=');
        env[std::string(item.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
      } else {
        words.emplace_back(item);
      }
    }
  }

  const ParseResult r = parse(words, env);
  const ParseResult noEnv = parse(words, {});
  const ParseResult envOnly = parse({}, env);
  for (const ParseResult* p : {&r, &noEnv, &envOnly}) checkOutcome(*p);
  Check(envOnly.outcome == Outcome::NoCommand || envOnly.outcome == Outcome::Error, "no words choose no command");

  if (noEnv.outcome == Outcome::Error || noEnv.outcome == Outcome::Help) {
    Check(r.outcome == noEnv.outcome && r.text == noEnv.text, "the words are judged before the environment");
    return 0;
  }
  if (r.outcome == Outcome::Error) {
    // A value the words did not set came from the environment and failed;
    // without words every value comes from there, so that parse fails too.
    Check(envOnly.outcome == Outcome::Error, "only the environment can fail here");
    return 0;
  }
  Check(r.outcome == noEnv.outcome && r.command == noEnv.command && r.leftover == noEnv.leftover,
        "the environment chooses no command and leaves no word over");
  // A bad environment value that the words overrode fails the parse without
  // words only; then there is no record of the environment alone to compare.
  if (envOnly.outcome == Outcome::Error) return 0;

  const roradere::Args& a = r.args;
  const roradere::Args& w = noEnv.args;
  const roradere::Args& e = envOnly.args;
  const roradere::Args unset;
  checkSource(a.DoDebug, w.DoDebug, e.DoDebug, unset.DoDebug, "debug comes from the words or the environment");
  Check(a.Version == w.Version && a.DetailVersion == w.DetailVersion, "version flags come from the words only");
  const std::optional<Command> cmd = r.command;
  auto checkMod = [&](Command c, const roradere::ModOpts& got, const roradere::ModOpts& words,
                      const roradere::ModOpts& fromEnv) {
    if (cmd != c) {
      Check(sameModOpts(got, fromEnv), "a command not chosen takes its values from the environment only");
      return;
    }
    checkSource(got.LocalOnly, words.LocalOnly, fromEnv.LocalOnly, false, "local: words or environment");
    checkSource(got.User, words.User, fromEnv.User, std::string(), "user: words or environment");
    checkSource(got.Passwd, words.Passwd, fromEnv.Passwd, std::optional<std::string>(),
                "password: words or environment");
  };
  checkMod(Command::Create, a.Create, w.Create, e.Create);
  checkMod(Command::Chpass, a.Chpass, w.Chpass, e.Chpass);
  if (cmd != Command::Delete) {
    Check(sameDeleteOpts(a.Delete, e.Delete), "a command not chosen takes its values from the environment only");
  } else {
    checkSource(a.Delete.LocalOnly, w.Delete.LocalOnly, e.Delete.LocalOnly, false, "local: words or environment");
    checkSource(a.Delete.User, w.Delete.User, e.Delete.User, std::string(), "user: words or environment");
    Check(a.Delete.NoRemove == w.Delete.NoRemove && a.Delete.DoPurge == w.Delete.DoPurge,
          "delete's own flags come from the words only");
  }
  if (cmd != Command::List) {
    Check(sameListOpts(a.List, e.List), "a command not chosen takes its values from the environment only");
  } else {
    Check(sameListOpts(a.List, w.List), "list's flags come from the words only");
  }
  return 0;
}
