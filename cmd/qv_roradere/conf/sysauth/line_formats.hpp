// The line formats of the four account files: one passwd, shadow, group or
// gshadow line into its half of a record, and the day counts of the shadow
// ageing fields. (What a record renders to for the account tools is in
// funcs_nixuser.hpp and funcs_nixgroup.hpp.)
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// One line of each file into a new half, or the format's error value when
// the field count is wrong (errs::ErrBadPubUser, ErrBadPrivUser,
// ErrBadPubGrp, ErrBadPrivGrp), or the conversion error of an id or a day
// count, which names the field and its text. The gshadow line is taken
// untrimmed, the others are trimmed first. The half's text fields view
// `line`, which must outlive it; its back link is null.
//
// passwd:  name:password:UID:GID:GECOS:home:shell; the ids are decimal with
//          an optional sign, any signed 64-bit value, kept unsigned.
// shadow:  name:hash:last change:minimum:maximum:warning:inactivity:
//          expiration:reserved; an empty ageing field is absent, else a day
//          count (see nixStrToDuration); the dates are the local-zone
//          instants that many days after the epoch.
// group:   name:password:GID:members; gshadow: name:hash:admins:members. A
//          list is absent when its field is empty, else every
//          comma-separated entry, empty ones included.
[[nodiscard]] errs::Result<publicNixUser> publicUserFromString(std::string_view line);
[[nodiscard]] errs::Result<privateNixUser> privateUserFromString(std::string_view line);
[[nodiscard]] errs::Result<publicNixGroup> publicGroupFromString(std::string_view line);
[[nodiscard]] errs::Result<privateNixGroup> privateGroupFromString(std::string_view line);

// A day count (decimal, optional sign, -106751 to 106751) as nanoseconds.
[[nodiscard]] errs::Result<int64_t> nixStrToDuration(std::string_view s);

}  // namespace conf
