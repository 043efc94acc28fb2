// The text forms of the list and export commands, apart from reading the
// account set, so they can be checked on a set built in memory.
#pragma once

#include <ostream>
#include <string>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/types.hpp"
#include "errs/errs.hpp"

namespace roradere {

// The listing of `s`'s users and groups as `list` prints it.
[[nodiscard]] std::string renderList(const conf::SysAuth& s, const ListOpts& o);

// Writes the export document of `s` and one line feed to `out`. An encoding
// failure writes nothing; a failed write is an error too.
[[nodiscard]] errs::Status writeExport(const conf::SysAuth& s, std::ostream& out);

}  // namespace roradere
