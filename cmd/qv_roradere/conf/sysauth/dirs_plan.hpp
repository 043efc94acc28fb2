// What directory enforcement would change, found by reading only: for a
// home tree, how many entries have another owner or mode than the wanted
// ones. The same rules as enforcement (dirs.hpp): links are never
// followed, a link or special file is judged by its owner alone, regular
// files and directories also by all 12 mode bits.
//
// Stateless; may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errs/errs.hpp"

namespace conf {

// The number of entries of the tree at `path` (absolute) that enforcement
// with uid:gid, `fileMode` and `dirMode` would change; nothing when the
// tree does not exist yet (enforcement would create it). A directory that
// cannot be listed, or any other failure of the walk, is the error.
[[nodiscard]] errs::Result<std::optional<uint64_t>> CountTreeFixes(const std::string& path, uid_t uid, gid_t gid,
                                                                   uint32_t fileMode, uint32_t dirMode);

}  // namespace conf
