// What the fetch needs of the account database: the export document decoded
// into a set, and the four account files parsed and joined into one. Pure
// functions of their input; decodeExport decodes on a few threads of its
// own, which end before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"
#include "logging/logger.hpp"

namespace conf {

// A set from an export document (lists and the four times; no tables),
// the same as the account database's reader makes of it. A document laid
// out exactly as the export writer lays it out is decoded record by record
// on several threads; any other, and any failure, goes to the reader whole,
// so results and errors are the reader's own.
[[nodiscard]] errs::Result<SysAuth> decodeExport(std::string_view doc);

// Where the records and times of a document laid out as the export writer
// writes it lie: {"Users":[U,...],"Groups":[G,...],"PasswdUpdated":T,
// "ShadowUpdated":T,"GroupUpdated":T,"GshadowUpdated":T} and white space
// after it, with no other white space, each record an object beginning
// {"Public":, each time a string without escapes or null. Records are cut
// where }, is followed by {"Public": -- text that no JSON string holds, as
// a quote in a string is escaped. A cut inside a record (in a value the
// reader skips) leaves pieces that are not whole objects, and decoding the
// pieces finds that. None for any other layout.
struct ExportLayout {
  std::vector<std::string_view> users;
  std::vector<std::string_view> groups;
  std::array<std::optional<std::string_view>, 4> times;  // the text between the quotes; none for null
};
[[nodiscard]] std::optional<ExportLayout> exportLayout(std::string_view doc);

// One account file as read from a peer: its content and its modification
// time (seconds since the epoch).
struct AccountFile {
  std::string_view content;
  int64_t mtime = 0;
};

// A set from passwd, shadow, group and gshadow, in that order (lists,
// tables and links), with their modification times as the set's times in
// the local zone. The set keeps its own copy of the contents. `log` (may be
// null) gets a warning for each record left out.
[[nodiscard]] errs::Result<SysAuth> joinAccountFiles(const std::array<AccountFile, 4>& files, logging::Logger* log);

}  // namespace conf
