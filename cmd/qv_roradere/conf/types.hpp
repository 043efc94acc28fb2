// The configuration record (read once at start-up, then only read) and its
// nested records. Absent values are std::nullopt; present-and-empty values are
// empty. Account records live in sysauth/types.hpp.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "pwgenerator/types.hpp"

namespace conf {

// A pair of modes for a tree: regular files and directories.
struct Perms {
  std::optional<uint32_t> FileMode;
  std::optional<uint32_t> DirMode;
  bool operator==(const Perms&) const = default;
};

// One known host key of a peer: format name and Base64 wire encoding.
struct Hostkey {
  std::string KeyType;
  std::string Key;
  bool operator==(const Hostkey&) const = default;
};

struct SshState;  // prepared SSH client configuration of a peer (funcs_auth.hpp)

// How to log in to a peer and how to recognise it.
struct Auth {
  std::optional<std::string> User;
  std::optional<std::vector<std::string>> AuthKeys;
  std::optional<std::vector<Hostkey>> Hostkeys;
  int64_t Timeout = 0;  // nanoseconds
};

// One peer host.
struct Remote {
  std::string Addr;
  uint16_t Port = 0;
  std::optional<conf::Auth> Auth;
  std::optional<std::string> RemoteSync;
  bool SshOnly = false;
  bool UseSudo = false;

  // Not read from the file.
  logging::Logger* log = nullptr;  // borrowed; outlives the record
  std::string connStr;             // "addr:port"; names the peer in messages
  std::shared_ptr<SshState> cfg;   // set up at load time (Setup), replaced by each Setup

  // The connection string, "addr:port" (set up by Setup).
  [[nodiscard]] const std::string& GetConnStr() const { return connStr; }
  // The address to dial: the connection string, except that an IPv6 address
  // is bracketed ("[::1]:22").
  [[nodiscard]] std::string DialAddr() const;
};

struct Config {
  std::optional<pwgenerator::GenOpts> PwGenOpts;
  std::shared_ptr<const re2::RE2> ValidUname;  // null when absent
  std::optional<std::string> UserShell;
  std::optional<std::string> GECOS;
  Perms Modes;
  std::optional<std::string> Chroot;
  std::optional<Perms> ChrootModes;
  std::optional<std::vector<std::string>> Groups;
  std::vector<std::string> AdminGroups;
  std::vector<std::string> ExportGroups;
  std::optional<conf::Auth> Auth;
  std::optional<std::vector<Remote>> Hosts;

  // Not read from the file.
  std::string fpath;               // canonical path of the loaded file
  logging::Logger* log = nullptr;  // borrowed; outlives the record
};

}  // namespace conf
