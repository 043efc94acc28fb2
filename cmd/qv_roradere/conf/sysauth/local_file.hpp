// A local file read whole into memory: the account files, and the invoking
// user's passwd and group files.
//
// The copy is consistent: an administrator may rewrite a file in place
// while it is read (`cat new > /etc/shadow`, an editor that truncates), and
// the reader then either has the file as it stood at one moment or reports
// that it changed. Nothing the file undergoes after it was read touches the
// copy. (A mapping of the file would end the process with SIGBUS when the
// file shrinks under it.) A moment in the middle of such a rewrite shows
// the file as far as it was written then: empty, or cut short, which the
// line parsers refuse unless the cut falls between two lines; the account
// tools themselves replace the files whole, by renaming.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// A whole file with the modification time of what the path leads to.
// `content` views bytes kept alive by `owner`.
struct LocalFile {
  Instant modified;
  std::string_view content;
  std::shared_ptr<const void> owner;
};

// How a regular file is read. A read counts when the file's identity,
// size and times are the same before and after it and the bytes read are
// its size; otherwise it is read again after `pause`, up to `attempts`
// times in all. Other files (a FIFO, a device) are read once as they come.
struct LocalFileReading {
  int attempts = 4;
  std::chrono::milliseconds pause{10};
  // Runs after each read of a regular file (attempt 0, 1, ...), before the
  // file's state is looked at again; a seam for tests.
  std::function<void(int attempt)> afterRead;
};

// Reads `path` (made absolute, "~" expanded). Errors name the path: the
// system's error of open, stat or read, or "read <path>: the file changed
// while it was read" when no attempt counted.
[[nodiscard]] errs::Result<LocalFile> getLocalFile(std::string path, const LocalFileReading& how = {});

}  // namespace conf
