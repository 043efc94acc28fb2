// Fuzz target of the gshadow line parser: a line that parses is exactly the
// join of its fields, and its JSON survives a round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

std::string join(const conf::Names& l) {
  std::string out;
  if (!l) return out;
  for (size_t i = 0; i < l->size(); ++i) {
    if (i > 0) out += ',';
    out += (*l)[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto p = conf::privateGroupFromString(line);
  if (!p) return 0;
  conf::NixGroup g;
  g.Private = *p;
  fuzzcheck::CheckJsonRoundTrip(g, conf::EncodeGroup, conf::DecodeGroup);
  // The line is taken untrimmed, so its fields give it back byte for byte.
  Check(std::string(p->Groupname) + ":" + std::string(p->SaltedHash) + ":" + join(p->Admins) + ":" + join(p->Members) ==
            line,
        "fields join back to the line");
  return 0;
}
