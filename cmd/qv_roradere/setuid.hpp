// What a setuid-root run does about the state its caller handed it. The tool
// is installed setuid root and run by members of the admin and exporter
// groups; nothing such a caller chooses (file-creation mask, working
// directory, open descriptors, signal dispositions, resource limits, ids)
// may change what root reads, writes or runs. Main thread only, at start-up.
#pragma once

#include "errs/errs.hpp"

namespace roradere {

// First step of a run whose real user is not root: umask 022, working
// directory "/", descriptors 0-2 opened on /dev/null where closed and every
// other inherited descriptor closed, every signal's disposition reset and
// the signal mask emptied, and the file-size, CPU-time, open-files and stack
// limits raised to root's defaults. A run by root is left as it is. Fails only when
// the working directory or a standard descriptor cannot be set up.
[[nodiscard]] errs::Status resetCallerState();

// Once the caller's rights are decided: when the effective user is root but
// the real one is not, makes the real, effective and saved user and group
// ids 0 and drops every supplementary group, so the account tools and PAM
// act for root alone. Nothing to do for a run by root or a run without
// privileges.
[[nodiscard]] errs::Status becomeRoot();

}  // namespace roradere
