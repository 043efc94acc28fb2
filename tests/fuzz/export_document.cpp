// Fuzz target of the export reader: any text decodes or fails cleanly; a
// decoded set encodes, and decoding that gives the same text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = conf::DecodeSysAuth(text);
  if (!s) return 0;
  Check(!s->userMap && !s->groupMap, "a decoded set has no tables");
  auto a = conf::MarshalSysAuth(*s);
  Check(a.has_value(), "a decoded set encodes");
  auto back = conf::DecodeSysAuth(*a);
  Check(back.has_value(), "the encoding decodes");
  auto b = conf::MarshalSysAuth(*back);
  Check(b.has_value() && *a == *b, "encoding survives a round trip");
  return 0;
}
