// The command line: the option record Args, the tables of options and
// commands, and the parser that fills Args from the arguments and the
// environment. Parsing is pure: it prints nothing and reads the environment
// only through the given lookup, so it can run anywhere.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/types.hpp"

namespace roradere {

struct SyncOpts {
  bool DryRun = false;
};
struct DriftOpts {
  bool Json = false;
};
struct ExportOpts {};

enum class Command { Create, Delete, Chpass, List, Sync, Export, Drift };

// The whole command line. Every command's record is filled from the
// environment on every run; only the chosen command's record also takes
// values from the command line.
struct Args {
  bool Version = false;
  bool DetailVersion = false;
  bool DoDebug = false;
  ModOpts Create;
  DeleteOpts Delete;
  ModOpts Chpass;
  ListOpts List;
  SyncOpts Sync;
  ExportOpts Export;
  DriftOpts Drift;
};

// The name of `c` as typed on the command line ("create", ...).
[[nodiscard]] std::string_view commandName(Command c);

// Looks an environment variable up: nothing when unset, the value (possibly
// empty) when set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct ParseResult {
  enum class Outcome {
    Ok,         // a command was chosen
    Help,       // -h/--help: `text` is the help to print
    NoCommand,  // parsed, but no command: `text` asks for one
    Error,      // unknown option or command, bad value: `text` says what
  };
  Outcome outcome = Outcome::Ok;
  std::string text;
  Args args;
  std::optional<Command> command;
  std::vector<std::string> leftover;  // bare words; never used
};

// Parses `argv` (without the program name). Options: long ("--name",
// "--name=value"), short ("-x", clustered "-xy", value attached "-uNAME" or
// as the next word for options that need one). "--" ends option parsing. The
// first bare word is the command (name or one-letter alias); later bare
// words are left over. Global options may stand before or after the command,
// a command's options only after it.
[[nodiscard]] ParseResult parseArgs(std::span<const std::string> argv, const EnvLookup& env);

// The help text: usage, the visible options and commands (of `cmd` when
// given). Hidden options and commands are left out.
[[nodiscard]] std::string helpText(std::optional<Command> cmd);

// A multi-line dump of every field of `a` with its type and value. A password
// shows only as absent, empty or set.
[[nodiscard]] std::string dumpArgs(const Args& a);

}  // namespace roradere
