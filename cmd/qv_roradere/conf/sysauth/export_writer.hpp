// The export document, written: a set's users, groups and file times as
// compact JSON, the text one host prints for a syncing peer (the reader is
// export_reader.hpp).
//
// Strings get the usual JSON escapes and "<", ">", "&", U+2028 and U+2029
// as \u escapes; bytes that are not UTF-8 become U+FFFD. Instants are RFC
// 3339 text in their own offset, durations integer nanoseconds, absent
// values (halves, lists, ageing fields, file times) null. All functions
// are pure and may run on any thread; EncodeSysAuth uses a few threads of
// its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// Appends the JSON of one record to `out`. A user with an instant whose
// year lies outside 0 to 9999 fails and appends nothing.
[[nodiscard]] errs::Status EncodeUser(const NixUser& u, std::string& out);
[[nodiscard]] errs::Status EncodeGroup(const NixGroup& g, std::string& out);

// Receives the encoded document piece by piece.
using Sink = std::function<errs::Status(std::string_view)>;
// Encodes the whole set (lists and the four times) in order, in pieces of
// up to a few hundred records; the records of consecutive pieces are
// encoded on several threads at once. Every instant is checked before the
// first piece is handed over, so an encoding failure writes nothing; a sink
// failure stops the encoding and is returned.
[[nodiscard]] errs::Status EncodeSysAuth(const SysAuth& s, const Sink& sink);
// The whole document as one text.
[[nodiscard]] errs::Result<std::string> MarshalSysAuth(const SysAuth& s);

}  // namespace conf
