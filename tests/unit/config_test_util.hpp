// Helpers shared by the configuration and generator tests (the logger and
// the temporary directory are those of test_util.hpp).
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
#include "tests/unit/test_util.hpp"

namespace conftest {

using RecLogger = testutil::RecordingLogger;

using testutil::TempDir;

// Runs a shell line; true when it exits 0.
inline bool Sh(const std::string& line) { return std::system(line.c_str()) == 0; }

}  // namespace conftest

#include "cmd/qv_roradere/conf/types.hpp"

namespace conftest {

// Compares the four Auth fields with EXPECT_EQ, so a mismatch is recorded but the remaining fields
// are still compared.
inline void ExpectSameAuth(const conf::Auth& a, const conf::Auth& b) {
  EXPECT_EQ(a.User, b.User);
  EXPECT_EQ(a.AuthKeys, b.AuthKeys);
  EXPECT_EQ(a.Hostkeys, b.Hostkeys);
  EXPECT_EQ(a.Timeout, b.Timeout);
}

// Every field read from a file, compared.
inline void ExpectSameConfig(const conf::Config& a, const conf::Config& b) {
  EXPECT_EQ(a.PwGenOpts, b.PwGenOpts);
  // ASSERT_EQ in a void helper returns from this helper only, not from the calling test. It stops
  // here when exactly one side has a ValidUname, so b.ValidUname is dereferenced below only when
  // both are set. The two values are compared by their pattern() text, not by pointer.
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
  // Same guard for the optional Auth: the assert returns before *b.Auth is read when only one side
  // has it. SCOPED_TRACE tags any mismatch inside it as coming from the default auth.
  ASSERT_EQ(a.Auth.has_value(), b.Auth.has_value());
  if (a.Auth) {
    SCOPED_TRACE("default auth");
    ExpectSameAuth(*a.Auth, *b.Auth);
  }
  ASSERT_EQ(a.Hosts.has_value(), b.Hosts.has_value());
  if (!a.Hosts) return;
  // The size assert returns before b.Hosts could be indexed past its end. Each host's failures
  // carry its index through the trace on the next lines.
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
