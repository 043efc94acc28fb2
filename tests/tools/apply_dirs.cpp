// Test driver: loads a configuration the way the tool does and enforces the
// directories of every backup user (conf::applyDirs of the configuration),
// as an import does after its changes.
//
//   apply_dirs [--config PATH] [--debug] [--lock] [--workers N]
//
// --lock takes the account lock around the call, as an import holds it;
// --workers bounds the pool (default: one per core).
// The log goes to standard error ("[LEVEL] message" lines); the last line
// of standard error is "apply_dirs: elapsed_ms=..." (the call alone).
// Exit status: 0 done, 1 applyDirs failed (its error on the line before),
// 2 bad usage or configuration.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/qv_roradere/conf/funcs_config.hpp"
#include "cmd/qv_roradere/conf/sysauth/dirs.hpp"
#include "cmd/qv_roradere/conf/sysauth/lock.hpp"
#include "logging/stdlogger.hpp"

namespace {

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr, "apply_dirs: %s\n", msg.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config = "/etc/qv_roradere/config.ini";
  bool debug = false;
  bool lock = false;
  conf::DirsEnv env;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--config") {
      if (i + 1 >= argc) usage("missing value after --config");
      config = argv[++i];
    } else if (a == "--debug") {
      debug = true;
    } else if (a == "--lock") {
      lock = true;
    } else if (a == "--workers") {
      if (i + 1 >= argc) usage("missing value after --workers");
      env.workers = std::strtoul(argv[++i], nullptr, 10);
      if (env.workers == 0) usage("--workers needs a positive number");
    } else {
      usage("unknown argument " + a);
    }
  }

  logging::StdLogger log(debug, "", 0, false, true);
  if (auto st = log.Setup(); !st) usage(st.error().Text());
  auto cfg = conf::NewConfig(config, log);
  if (!cfg) usage("configuration: " + cfg.error().Text());

  conf::LockFile lk;
  if (lock) {
    if (auto st = lk.lock(); !st) usage("lock: " + st.error().Text());
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto st = conf::applyDirs(**cfg, env);
  const auto t1 = std::chrono::steady_clock::now();
  if (lock) {
    if (auto u = lk.unlock(); !u) usage("unlock: " + u.error().Text());
  }
  if (!st) std::fprintf(stderr, "apply_dirs: error: %s\n", st.error().Text().c_str());
  std::fprintf(stderr, "apply_dirs: elapsed_ms=%.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  return st ? 0 : 1;
}
