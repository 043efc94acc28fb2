// Test driver: loads a configuration and fetches one peer's account set the
// way the sync command does, then prints the set as an export document.
//
//   fetch_peer [--config PATH] [--peer N] [--argv0 TEXT] [--cwd DIR]
//              [--read-limit BYTES] [--summary] [--debug] [--times]
//
// --peer picks the peer by its index in the configuration (default 0);
// --argv0 and --cwd stand in for how the tool was started (default: this
// program's own argv[0] and working directory); --summary prints the counts
// of users and groups and the four file times instead of the document.
// The log goes to standard error ("[LEVEL] message" lines, after the time
// of day with --times); the last line
// of standard error is "fetch_peer: elapsed_ms=... maxrss_kb=... fds_before=...
// fds_after=..." (time of the fetch alone, peak memory of the process, open
// descriptors around the fetch). Exit status: 0 fetched, 1 the fetch
// failed, 2 bad usage or configuration.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cmd/qv_roradere/conf/funcs_config.hpp"
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/memory.hpp"
#include "logging/linelogger.hpp"
#include "logging/stdlogger.hpp"

namespace {

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr, "fetch_peer: %s\n", msg);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // The fetch runs inside the tool, which sets its heap up so first.
  conf::ReserveHugePageHeap();
  std::string config = "/etc/qv_roradere/config.ini";
  size_t peer = 0;
  std::string argv0 = argc > 0 ? argv[0] : "";
  std::string cwd;
  if (char buf[4096]; getcwd(buf, sizeof(buf)) != nullptr) cwd = buf;
  size_t readLimit = 0;
  bool summary = false;
  bool debug = false;
  bool times = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--config") {
      config = value();
    } else if (a == "--peer") {
      peer = std::stoul(value());
    } else if (a == "--argv0") {
      argv0 = value();
    } else if (a == "--cwd") {
      cwd = value();
    } else if (a == "--read-limit") {
      readLimit = std::stoull(value());
    } else if (a == "--summary") {
      summary = true;
    } else if (a == "--debug") {
      debug = true;
    } else if (a == "--times") {
      times = true;
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }

  logging::StdLogger log(debug, "", times ? logging::LogMicroseconds : 0, false, true);
  if (auto st = log.Setup(); !st) usage(st.error().Text().c_str());
  auto cfg = conf::NewConfig(config, log);
  if (!cfg) usage(("configuration: " + cfg.error().Text()).c_str());
  if (!(*cfg)->Hosts || peer >= (*cfg)->Hosts->size()) usage("no such peer in the configuration");
  const conf::Remote& r = (*(*cfg)->Hosts)[peer];
  conf::SetInvocation(argv0, cwd);
  conf::SetReadLimit(readLimit);

  const int fdsBefore = openFds();
  const auto t0 = std::chrono::steady_clock::now();
  auto s = conf::GetSysAuth(r);
  const auto t1 = std::chrono::steady_clock::now();
  const int fdsAfter = openFds();

  int status = 0;
  if (!s) {
    std::fprintf(stderr, "fetch_peer: error: %s\n", s.error().Text().c_str());
    status = 1;
  } else if (summary) {
    std::cout << "users=" << s->Users.size() << " groups=" << s->Groups.size() << "\n";
    for (const auto& [name, t] : {std::pair{"PasswdUpdated", s->PasswdUpdated},
                                  {"ShadowUpdated", s->ShadowUpdated},
                                  {"GroupUpdated", s->GroupUpdated},
                                  {"GshadowUpdated", s->GshadowUpdated}}) {
      if (t) {
        std::cout << name << "=" << t->sec << "." << t->nsec << "\n";
      } else {
        std::cout << name << "=absent\n";
      }
    }
  } else {
    auto doc = conf::MarshalSysAuth(*s);
    if (!doc) {
      std::fprintf(stderr, "fetch_peer: encoding: %s\n", doc.error().Text().c_str());
      status = 1;
    } else {
      std::cout << *doc << "\n";
    }
  }
  std::cout.flush();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "fetch_peer: elapsed_ms=%.3f maxrss_kb=%ld fds_before=%d fds_after=%d\n",
               std::chrono::duration<double, std::milli>(t1 - t0).count(), ru.ru_maxrss, fdsBefore, fdsAfter);
  return status;
}
