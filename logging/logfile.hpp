// Opening and creating log files safely. The tool runs setuid root on hosts
// where other people have shells, so a log file is only ever opened without
// following a link and without blocking, and used only when it is what root
// would have made itself: a regular file of the effective user, with one
// name, that others cannot write. Stateless; safe from any thread.
#pragma once

#include <string>

#include "errs/errs.hpp"

namespace logging {

// Opens `path` write-only for appending (created with mode 0600 when
// missing) and checks what was opened: a regular file owned by the effective
// user, not hard-linked elsewhere, not writable by others, in a directory
// of root or the effective user that nobody else can write (or a sticky one). A file
// created here by root is given group 0. On success the caller owns the
// returned descriptor (close-on-exec, blocking); any failure closes it and
// names the path.
[[nodiscard]] errs::Result<int> OpenLogFile(const std::string& path);

// Creates the directory `dir` with every missing parent, each new one with
// mode 0755 whatever the file-creation mask and, when the effective user is
// root, owned by 0:0. Existing directories are left as they are; an existing
// path that is not a directory is an error naming it.
[[nodiscard]] errs::Status MakeLogDir(const std::string& dir);

}  // namespace logging
