// Helpers shared by the configuration and generator tests: a logger that
// keeps what it is given, a temporary directory, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace conftest {

class RecLogger : public logging::Logger {
 public:
  struct Rec {
    logging::Level lvl;
    std::string msg;
  };
  errs::Status Log(logging::Level lvl, std::string_view msg) override {
    std::lock_guard<std::mutex> g(mu);
    recs.push_back({lvl, std::string(msg)});
    return {};
  }
  errs::Status DoDebug(bool) override { return {}; }
  bool GetDebug() override { return true; }
  errs::Result<std::string> GetPrefix() override { return std::string(); }
  errs::Status SetPrefix(std::string) override { return {}; }
  errs::Status Setup() override { return {}; }
  errs::Status Shutdown() override { return {}; }

  // True when a record at `lvl` equals `msg` exactly.
  bool Has(logging::Level lvl, const std::string& msg) const {
    for (const Rec& r : recs) {
      if (r.lvl == lvl && r.msg == msg) return true;
    }
    return false;
  }
  // True when a record at `lvl` begins with `prefix`.
  bool HasPrefix(logging::Level lvl, const std::string& prefix) const {
    for (const Rec& r : recs) {
      if (r.lvl == lvl && r.msg.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const Rec& r : recs) out += std::to_string(static_cast<int>(r.lvl)) + " " + r.msg + "\n";
    return out;
  }

  std::vector<Rec> recs;
  std::mutex mu;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qvconfXXXXXX";
    char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    path = d ? d : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    std::string p = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), mode);
    return p;
  }
  std::string path;
};

// Runs a shell line; true when it exits 0.
inline bool Sh(const std::string& line) { return std::system(line.c_str()) == 0; }

}  // namespace conftest

#include "cmd/qv_roradere/conf/types.hpp"

namespace conftest {

inline void ExpectSameAuth(const conf::Auth& a, const conf::Auth& b) {
  EXPECT_EQ(a.User, b.User);
  EXPECT_EQ(a.AuthKeys, b.AuthKeys);
  EXPECT_EQ(a.Hostkeys, b.Hostkeys);
  EXPECT_EQ(a.Timeout, b.Timeout);
}

// Every field read from a file, compared.
inline void ExpectSameConfig(const conf::Config& a, const conf::Config& b) {
  EXPECT_EQ(a.PwGenOpts, b.PwGenOpts);
  ASSERT_EQ(a.ValidUname == nullptr, b.ValidUname == nullptr);
  if (a.ValidUname) {
    EXPECT_EQ(a.ValidUname->pattern(), b.ValidUname->pattern());
  }
  EXPECT_EQ(a.UserShell, b.UserShell);
  EXPECT_EQ(a.GECOS, b.GECOS);
  EXPECT_EQ(a.Modes, b.Modes);
  EXPECT_EQ(a.Chroot, b.Chroot);
  EXPECT_EQ(a.ChrootModes, b.ChrootModes);
  EXPECT_EQ(a.Groups, b.Groups);
  EXPECT_EQ(a.AdminGroups, b.AdminGroups);
  EXPECT_EQ(a.ExportGroups, b.ExportGroups);
  ASSERT_EQ(a.Auth.has_value(), b.Auth.has_value());
  if (a.Auth) {
    SCOPED_TRACE("default auth");
    ExpectSameAuth(*a.Auth, *b.Auth);
  }
  ASSERT_EQ(a.Hosts.has_value(), b.Hosts.has_value());
  if (!a.Hosts) return;
  ASSERT_EQ(a.Hosts->size(), b.Hosts->size());
  for (size_t i = 0; i < a.Hosts->size(); ++i) {
    SCOPED_TRACE("host " + std::to_string(i));
    const conf::Remote &x = (*a.Hosts)[i], &y = (*b.Hosts)[i];
    EXPECT_EQ(x.Addr, y.Addr);
    EXPECT_EQ(x.Port, y.Port);
    EXPECT_EQ(x.RemoteSync, y.RemoteSync);
    EXPECT_EQ(x.SshOnly, y.SshOnly);
    EXPECT_EQ(x.UseSudo, y.UseSudo);
    ASSERT_EQ(x.Auth.has_value(), y.Auth.has_value());
    if (x.Auth) ExpectSameAuth(*x.Auth, *y.Auth);
  }
}

}  // namespace conftest
