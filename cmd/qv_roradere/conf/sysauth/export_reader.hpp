// The export document, read: the text a peer printed (see export_writer.hpp)
// back into a set, or one record.
//
// Keys match regardless of case (ASCII letters, and the long s and Kelvin
// sign that fold to ASCII ones); unknown keys are ignored whatever their
// value, and every other shape is refused with the place of the fault
// ("Users[3].Private.Minimum: ..."). A document nested more than
// maxNesting (parse.hpp) levels deep is refused, skipped values included.
//
// What is not in a document stays absent, never a made-up value: a record
// half, a list or an ageing field missing or null is absent, and so is a
// file time (PasswdUpdated, ShadowUpdated, GroupUpdated, GshadowUpdated)
// that is missing or null; such a time is not the epoch and must never
// make the set look older or newer than another. Text fields and ids
// missing or null are empty or zero.
//
// Pure functions; safe from any thread on distinct stores.
#pragma once

#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// Decodes a document into a set with its two lists (both halves of every
// record as written) and four times; no tables and no links. The set's store
// holds the decoded text. White space around the document is accepted.
[[nodiscard]] errs::Result<SysAuth> DecodeSysAuth(std::string_view text);
// Decodes one user or group object as EncodeUser/EncodeGroup write it into a
// new record of `store`, which also keeps its text.
[[nodiscard]] errs::Result<NixUser*> DecodeUser(std::string_view text, AuthStore& store);
[[nodiscard]] errs::Result<NixGroup*> DecodeGroup(std::string_view text, AuthStore& store);

}  // namespace conf
