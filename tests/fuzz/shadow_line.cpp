// Fuzz target of the shadow line parser: a line that parses can be written
// back from its fields and parses to the same record, and its JSON survives
// a round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Converts a duration stored in nanoseconds back to whole days by dividing by conf::nanosPerDay;
// an absent value gives an empty field.
std::string days(const std::optional<int64_t>& d) { return d ? std::to_string(*d / conf::nanosPerDay) : ""; }
std::string date(const std::optional<conf::Instant>& i) {
  // Seconds since conf::UnixEpoch divided by 86400 give the day number written in the field; the
  // division truncates toward zero.
  return i ? std::to_string((i->sec - conf::UnixEpoch().sec) / 86400) : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto p = conf::privateUserFromString(line);
  // Input that does not parse is dropped; only parsed records are checked.
  if (!p) return 0;
  conf::NixUser u;
  u.Private = *p;
  fuzzcheck::CheckJsonRoundTrip(u, conf::EncodeUser, conf::DecodeUser);
  // Rebuilt from the parsed values in shadow field order, so the input's own spelling, such as
  // leading zeros, may differ. Only what the parser kept has to survive.
  const std::string rebuilt = std::string(p->Username) + ":" + std::string(p->SaltedHash) + ":" + date(p->LastChange) +
                              ":" + days(p->Minimum) + ":" + days(p->Maximum) + ":" + days(p->Warning) + ":" +
                              days(p->GracePeriod) + ":" + date(p->Expiration) + ":" + std::string(p->reserved);
  auto again = conf::privateUserFromString(rebuilt);
  Check(again.has_value(), "rebuilt shadow line parses");
  // Every field is compared, including the reserved last field.
  Check(again->Username == p->Username && again->SaltedHash == p->SaltedHash && again->LastChange == p->LastChange &&
            again->Minimum == p->Minimum && again->Maximum == p->Maximum && again->Warning == p->Warning &&
            again->GracePeriod == p->GracePeriod && again->Expiration == p->Expiration &&
            again->reserved == p->reserved,
        "rebuilt shadow line gives the same record");
  return 0;
}
