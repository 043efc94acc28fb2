// Fuzz target of the group line parser: a line that parses can be written
// back from its fields and parses to the same record; the groupadd arguments
// are always five.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/funcs_nixgroup.hpp"
#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto p = conf::publicGroupFromString(line);
  if (!p) return 0;
  conf::NixGroup g;
  g.Public = *p;
  fuzzcheck::CheckJsonRoundTrip(g, conf::EncodeGroup, conf::DecodeGroup);
  Check(conf::toGroupaddArgs(g).size() == 5, "five groupadd arguments");
  if (p->GID > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
  std::string members;
  if (p->Members) {
    Check(!p->Members->empty(), "a present member list has an entry");
    for (size_t i = 0; i < p->Members->size(); ++i) {
      if (i > 0) members += ',';
      members += (*p->Members)[i];
    }
  }
  const std::string rebuilt =
      std::string(p->Groupname) + ":" + std::string(p->SaltedHash) + ":" + std::to_string(p->GID) + ":" + members;
  auto again = conf::publicGroupFromString(rebuilt);
  Check(again.has_value(), "rebuilt group line parses");
  Check(again->Groupname == p->Groupname && again->SaltedHash == p->SaltedHash && again->GID == p->GID &&
            again->Members == p->Members,
        "rebuilt group line gives the same record");
  return 0;
}
