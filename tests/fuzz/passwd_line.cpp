// Fuzz target of the passwd line parser: a line that parses renders to the
// newusers line, which parses to the same record.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/funcs_nixuser.hpp"
#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto p = conf::publicUserFromString(line);
  if (!p) return 0;
  conf::NixUser u;
  u.Public = *p;
  fuzzcheck::CheckJsonRoundTrip(u, conf::EncodeUser, conf::DecodeUser);
  // Negative ids are stored wrapped and do not render back into range.
  constexpr uint64_t top = std::numeric_limits<int64_t>::max();
  if (p->UID > top || p->GID > top) return 0;
  const std::string rendered = conf::toNewusersString(u);  // the new half views it
  auto again = conf::publicUserFromString(rendered);
  Check(again.has_value(), "rendered passwd line parses");
  Check(again->Username == p->Username && again->SaltedHash == p->SaltedHash && again->UID == p->UID &&
            again->GID == p->GID && again->GECOS == p->GECOS && again->HomeDir == p->HomeDir &&
            again->Shell == p->Shell,
        "rendered passwd line gives the same record");
  return 0;
}
