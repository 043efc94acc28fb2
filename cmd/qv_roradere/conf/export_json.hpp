// The export document: a set's users, groups and file times as compact JSON,
// the text one host prints for a syncing peer, and the reader of that text.
//
// The writer escapes "<", ">", "&", U+2028 and U+2029 besides the usual JSON
// escapes and replaces bytes that are not UTF-8 with U+FFFD; instants are
// RFC 3339 text in their own offset, durations integer nanoseconds, absent
// values null. The reader matches keys regardless of case, ignores unknown
// keys and rejects every other shape. All functions are pure and may run on
// any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth_types.hpp"
#include "errs/errs.hpp"

namespace conf {

// `i` as RFC 3339 text with up to nine fraction digits (trailing zeros
// dropped) and "Z" or its own offset. Fails when the year in that offset
// lies outside 0 to 9999.
[[nodiscard]] errs::Result<std::string> FormatRFC3339(const Instant& i);
// RFC 3339 text into an instant that keeps the written offset.
[[nodiscard]] errs::Result<Instant> ParseRFC3339(std::string_view s);

// Appends the JSON of one record to `out`; on failure `out` may hold part of
// it.
[[nodiscard]] errs::Status EncodeUser(const NixUser& u, std::string& out);
[[nodiscard]] errs::Status EncodeGroup(const NixGroup& g, std::string& out);

// Receives the encoded document piece by piece.
using Sink = std::function<errs::Status(std::string_view)>;
// Encodes the whole set (lists and the four times) in order, in pieces of
// up to a few thousand records; the records of consecutive pieces are
// encoded on several threads at once. Every instant is checked before the first piece is handed over, so
// an encoding failure writes nothing; a sink failure stops the encoding and
// is returned.
[[nodiscard]] errs::Status EncodeSysAuth(const SysAuth& s, const Sink& sink);
// The whole document as one text.
[[nodiscard]] errs::Result<std::string> MarshalSysAuth(const SysAuth& s);

// Decodes a document into a set with its two lists (both halves of every
// record as written) and four times; no tables and no links. The set's store
// holds the decoded text. White space around the document is accepted; one
// nested more than maxNesting (parse.hpp) levels deep is refused, skipped
// values included.
[[nodiscard]] errs::Result<SysAuth> DecodeSysAuth(std::string_view text);
// Decodes one user or group object as EncodeUser/EncodeGroup write it into a
// new record of `store`, which also keeps its text.
[[nodiscard]] errs::Result<NixUser*> DecodeUser(std::string_view text, AuthStore& store);
[[nodiscard]] errs::Result<NixGroup*> DecodeGroup(std::string_view text, AuthStore& store);

}  // namespace conf
