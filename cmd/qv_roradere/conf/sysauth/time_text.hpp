// Points in time as the account database shows them: in the process's local
// zone (shadow day counts, file times, the default text form) and as RFC
// 3339 text (the export document), on a proleptic Gregorian calendar.
//
// All functions may run on any thread. The local-zone offsets looked up are
// remembered per thread; LocalZoneChanged forgets them for every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// The offset of the process's local zone at `sec` (seconds since the epoch).
// Offsets are remembered once looked up.
[[nodiscard]] int32_t LocalOffset(int64_t sec);
// Forgets the remembered offsets; for a process that changes its zone (TZ
// and tzset) while it runs.
void LocalZoneChanged();
// The instant `sec`/`nsec` in the process's local zone.
[[nodiscard]] Instant LocalInstant(int64_t sec, int32_t nsec = 0);
// 1970-01-01 00:00:00 UTC in the local zone; day counts of the shadow file
// are added to it.
[[nodiscard]] Instant UnixEpoch();
// `i` as "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone: the
// fraction without trailing zeros (none when zero), the numeric offset and
// the zone's abbreviation.
[[nodiscard]] std::string FormatLocal(const Instant& i);

// `i` as RFC 3339 text with up to nine fraction digits (trailing zeros
// dropped) and "Z" or its own offset. Fails when the year in that offset
// lies outside 0 to 9999.
[[nodiscard]] errs::Result<std::string> FormatRFC3339(const Instant& i);
// RFC 3339 text into an instant that keeps the written offset. The date
// must exist (no 30 February), the fraction has one to nine digits, the
// offset is "Z" or "+hh:mm"/"-hh:mm"; "T" and "Z" may be lower case.
[[nodiscard]] errs::Result<Instant> ParseRFC3339(std::string_view s);

// The writer's way to the same text without a string per instant:
// RFC3339Encodable tells whether FormatRFC3339 would succeed, PutRFC3339
// writes the text of such an instant at `p`, which has room for
// kRFC3339Max bytes, and returns the end, and RFC3339YearError is the error
// FormatRFC3339 gives for the others.
inline constexpr size_t kRFC3339Max = 36;
[[nodiscard]] bool RFC3339Encodable(const Instant& i);
char* PutRFC3339(char* p, const Instant& i);
[[nodiscard]] errs::Error RFC3339YearError(const Instant& i);

}  // namespace conf
