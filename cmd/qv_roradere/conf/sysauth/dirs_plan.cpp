/*
 * Counts, by reading only, the entries of a tree whose owner or permission bits differ from the
 * wanted ones. The visit hook compares each entry's stat against uid, gid and the mode for its
 * type and adds to a local counter, while an unreadable entry ends the walk with its error.
 */
#include "cmd/qv_roradere/conf/sysauth/dirs_plan.hpp"

#include <sys/stat.h>

#include "cmd/qv_roradere/conf/sysauth/tree_walk.hpp"

namespace conf {

errs::Result<std::optional<uint64_t>> CountTreeFixes(const std::string& path, uid_t uid, gid_t gid, uint32_t fileMode,
                                                     uint32_t dirMode) {
  uint64_t count = 0;
  WalkHooks hooks;
  hooks.visit = [&](const TreeEntry& e) -> errs::Result<WalkStep> {
    const mode_t type = e.st.st_mode & S_IFMT;
    bool differs = e.st.st_uid != uid || e.st.st_gid != gid;
    // 07777 compares the setuid, setgid and sticky bits along with the permissions; other types
    // are judged by owner alone.
    if (type == S_IFDIR) differs = differs || (e.st.st_mode & 07777) != (dirMode & 07777);
    if (type == S_IFREG) differs = differs || (e.st.st_mode & 07777) != (fileMode & 07777);
    if (differs) ++count;
    return WalkStep::Continue;
  };
  hooks.unreadable = [](const TreeEntry&, const errs::Error& err) -> errs::Status { return std::unexpected(err); };
  auto walked = WalkTree(path, hooks);
  if (!walked) return std::unexpected(walked.error());
  // An absent root gives an empty optional rather than zero, so a caller can tell a missing tree
  // from one needing no fixes.
  if (*walked == WalkResult::RootMissing) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{count};
}

}  // namespace conf
