// Applying users and groups to this host through its account tools: new and
// changed users with newusers, chpasswd --encrypted, usermod and chage; new
// and changed groups with groupadd, groupmod, gpasswd (member lists and
// gshadow administrators), chgpasswd --encrypted and grpconv. Nothing is
// ever deleted, and a failed step does not undo the steps before it.
//
// Every tool runs through Tools() (tools.hpp), one at a time, on the
// calling thread. The caller holds the lock file and keeps the records and
// the local set alive for the call.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"
#include "multierr/multierr.hpp"

namespace conf {

// A fresh password nobody knows, for the moment between newusers and
// chpasswd --encrypted: 40 printable ASCII characters from getrandom(2),
// never ":" or white space.
[[nodiscard]] errs::Result<std::string> transientPassword();

// Adds `missing` and rewrites `changed` users (source records; none of them
// in both lists). `local` is this host's complete set, read from its files.
//
// newusers gets every missing user and every changed user whose passwd
// half differs, each with a transientPassword; chpasswd --encrypted then
// stores every user's real hash. A changed user whose UID or GID differs
// gets them with usermod, and one whose ageing fields differ gets them with
// chage. A user whose UID another local account holds is left alone.
//
// Result: the failure of newusers or of chpasswd (nothing after it runs).
// Failures that concern one user (an id held by another account, usermod
// or chage failing) are logged and go on: into `perUser` when given, else
// they are the result once every step has run.
[[nodiscard]] errs::Status applyUsers(const Config& c, std::span<const NixUser* const> missing,
                                      std::span<const NixUser* const> changed, const SysAuth& local,
                                      const std::shared_ptr<multierr::MultiError>& perUser = nullptr);

// The group half of an import, in two steps around applyUsers: first the
// missing groups are created without members (so newusers finds a new
// user's primary group and makes no group of its own in its place) and
// changed groups get their GIDs; then the member lists and the gshadow
// administrators of new and changed groups are set, then chgpasswd
// --encrypted and grpconv. A group whose
// tool fails is logged and left out of the later steps; the others go on.
class GroupResolver {
 public:
  // The records and `local` must outlive the resolver.
  GroupResolver(const Config& c, std::span<const NixGroup* const> missing, std::span<const NixGroup* const> changed,
                const SysAuth& local);
  // The first step. Never fails as a whole.
  void createMissing();
  // The second step (runs the first when it has not run). Result: the
  // failure of chgpasswd or grpconv.
  [[nodiscard]] errs::Status finish();

 private:
  [[nodiscard]] bool setMembers(const NixGroup& g, const Names& localMembers);
  [[nodiscard]] bool setAdmins(const NixGroup& g, const Names& localAdmins);

  const Config& c_;
  std::vector<const NixGroup*> missing_, changed_;
  const SysAuth& local_;
  bool created_ = false;
  std::vector<bool> missingOk_, changedOk_;
};

// Both steps at once: for groups alone, with no users to apply between.
[[nodiscard]] errs::Status resolveGroups(const Config& c, std::span<const NixGroup* const> missing,
                                         std::span<const NixGroup* const> changed, const SysAuth& local);

// The member list "a,b,c" in pieces of at most `maxBytes` bytes each, split
// between names; a single longer name is a piece of its own. An empty list
// is one empty piece.
[[nodiscard]] std::vector<std::string> memberChunks(const std::string& members, size_t maxBytes);

}  // namespace conf
