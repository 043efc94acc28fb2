// Entry point: parses the command line, answers version requests, sets up
// logging, identifies the invoking user, loads the configuration, decides
// the user's rights and runs the chosen command. Only this file ends the
// process with a status; everything below returns errors.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qv_roradere/args.hpp"
#include "cmd/qv_roradere/conf/funcs_config.hpp"
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/sysauth/memory.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "cmd/qv_roradere/consts.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "cmd/qv_roradere/setuid.hpp"
#include "logging/multilogger.hpp"
#include "version/version.hpp"

namespace roradere {
namespace {

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Prints `text` and a line break on standard output and ends the process at
// once with `status`.
[[noreturn]] void printAndExit(const std::string& text, int status) {
  std::cout << text << "\n" << std::flush;
  std::fflush(stdout);
  _exit(status);
}

struct Dispatched {
  CmdResult result;
  std::string_view failLine;  // logged with the error's text on failure
};

Dispatched dispatch(Command cmd, const Args& args, const runtimeUser& u, bool authdAdmin, bool authdExport,
                    conf::Config& cfg, logging::Logger& log) {
  switch (cmd) {
    case Command::List:
      return {opList(u, authdAdmin || authdExport, args.List, cfg, log),
              "main: Received error when changing listing users: {}"};
    case Command::Sync:
      if (args.Sync.DryRun) {
        return {opSyncDryRun(u, authdAdmin || authdExport, cfg, log), "main: Received error when syncing users: {}"};
      }
      return {opSync(u, authdAdmin || authdExport, cfg, log), "main: Received error when syncing users: {}"};
    case Command::Drift:
      return {opDrift(u, authdAdmin || authdExport, args.Drift, cfg, log),
              "main: Received error when comparing hosts: {}"};
    case Command::Delete:
      return {opDelete(u, authdAdmin, args.Delete, cfg, log), "main: Received error when deleting user: {}"};
    case Command::Export:
      return {opExport(u, authdExport, cfg, log), "main: Received error when exporting users: {}"};
    case Command::Chpass:
      return {opChpass(u, authdAdmin, args.Chpass, cfg, log), "main: Received error when changing user password: {}"};
    case Command::Create:
      return {opCreate(u, authdAdmin, args.Create, cfg, log), "main: Received error when creating user: {}"};
  }
  return {std::unexpected(CmdFailure{RetFailed, errs::Error("unknown command")}), "main: {}"};
}

int run(int argc, char** argv) {
  // Fixes whether the real user is root before anything could change the ids,
  // then sheds what a caller of the setuid tool chose for it.
  (void)startedByRoot();
  // The start directory names the program a peer runs when argv[0] is a
  // relative path; it is recorded before the move to "/".
  std::string startCwd;
  if (char* cwd = getcwd(nullptr, 0); cwd != nullptr) {
    startCwd = cwd;
    std::free(cwd);
  }
  if (auto st = resetCallerState(); !st) handleErr(st.error(), RetFailed, false);
  conf::SetInvocation(argc > 0 && argv[0] != nullptr ? argv[0] : "", std::move(startCwd));
  conf::ReserveHugePageHeap();  // before any thread or large block

  // 1-2: the command line.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = parseArgs(words, lookupEnv);
  std::optional<errs::Error> noCommand;
  switch (parsed.outcome) {
    case ParseResult::Outcome::Ok:
      break;
    case ParseResult::Outcome::Help:
      printAndExit(parsed.text, RetSuccess);
    case ParseResult::Outcome::NoCommand:
      noCommand = errs::Error(parsed.text);
      break;
    case ParseResult::Outcome::Error:
      handleErr(errs::Error(parsed.text), RetArgs, false);
  }
  const Args& args = parsed.args;

  // 3-4: version information.
  auto [info, verErr] = version::Version(version::CompiledSettings());
  version::Ver = std::move(info);
  if (verErr) handleErr(*verErr, RetVersion, args.DoDebug);
  if (args.Version) printAndExit(version::Ver.Short(), RetSuccess);
  if (args.DetailVersion) printAndExit(version::Ver.Detail(), RetSuccess);

  // 5: logging.
  std::unique_ptr<logging::MultiLogger> log = logging::GetMultiLogger(args.DoDebug, std::string(logPrefix));
  if (auto st =
          log->AddDefaultLogger(std::string(defaultLoggerId), args.DoDebug ? logFlagsRuntimeDebug : logFlagsRuntime,
                                std::vector<std::string>{std::string(logPathSystem), std::string(logPathHome)});
      !st) {
    handleErr(st.error(), RetLogging, args.DoDebug);
  }
  if (auto st = log->Setup(); !st) handleErr(st.error(), RetLogging, args.DoDebug);

  // 6: what this run is.
  (void)log->Info("main: Quorvel User Sync version {}", version::Ver.Short());
  (void)log->Debug("main: Quorvel User Sync version (extended):\n{}", version::Ver.Detail());
  (void)log->Debug("main: Initialized with args:\n{}", dumpArgs(args));
  if (parsed.command) (void)log->Debug("main: Initialized with subcommand: {}", commandName(*parsed.command));

  // 7: the invoking user.
  auto user = getCurrent();
  if (!user) {
    (void)log->Err("main: Received error retrieving current user: {}", user.error().Text());
    handleErr(user.error(), RetUserLookup, args.DoDebug);
  }

  // 8-11: configuration and rights. Only the superuser may name another
  // configuration file.
  std::string cfgPath(defaultCfgPath);
  if (user->uid == 0) {
    if (auto v = lookupEnv(envCfg)) cfgPath = *v;
  }
  auto cfg = conf::NewConfig(cfgPath, *log);
  if (!cfg) {
    (void)log->Err("main: Received error when loading config: {}", cfg.error().Text());
    handleErr(cfg.error(), RetConfig, args.DoDebug);
  }
  auto [authdAdmin, authdExport] = getAuth(*user, (*cfg)->AdminGroups, (*cfg)->ExportGroups);
  if (auto st = becomeRoot(); !st) {
    (void)log->Err("main: Received error taking root's ids: {}", st.error().Text());
    handleErr(st.error(), RetFailed, args.DoDebug);
  }
  // The account tools get a clean environment in a setuid run.
  conf::SetToolEnvironment(childEnvironment(startedByRoot(), ::environ));
  if (auto st = conf::Setup(**cfg); !st) {
    (void)log->Err("main: Received error when setting up config: {}", st.error().Text());
    handleErr(st.error(), RetConfig, args.DoDebug);
  }

  // 12: a missing command is reported only after the configuration is known
  // to be good.
  if (!parsed.command) handleErr(*noCommand, RetNoCommand, args.DoDebug);

  // 13: the command.
  Command cmd = *parsed.command;
  auto [result, failLine] = dispatch(cmd, args, *user, authdAdmin, authdExport, **cfg, *log);
  if (!result) {
    const CmdFailure& f = result.error();
    if (f.quiet) {
      std::cout.flush();
      std::fflush(stdout);
      _exit(f.status);
    }
    (void)log->Err(fmt::format(fmt::runtime(failLine), f.err.Text()));
    bool notFound = (cmd == Command::Create && errs::Is(f.err, errs::ErrUserExists)) ||
                    ((cmd == Command::Delete || cmd == Command::Chpass) && errs::Is(f.err, errs::ErrUserNotExists));
    if (notFound) printAndExit(f.err.Text(), f.status);
    handleErr(f.err, f.status, args.DoDebug);
  }

  // 14.
  (void)log->Debug("main: Done.");
  (void)log->Shutdown();
  return RetSuccess;
}

}  // namespace
}  // namespace roradere

int main(int argc, char** argv) { return roradere::run(argc, argv); }
