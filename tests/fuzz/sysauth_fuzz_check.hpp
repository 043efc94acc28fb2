// Helpers of the account-file fuzz targets: a failed property aborts, so the
// driver keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/qv_roradere/conf/export_json.hpp"

namespace sysauthfuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// A user or group encodes, and decoding that text gives the same text again.
template <class Record, class Encode, class Decode>
void CheckJsonRoundTrip(const Record& r, Encode encode, Decode decode) {
  std::string a;
  Check(encode(r, a).has_value(), "record encodes");
  conf::AuthStore store;
  auto back = decode(a, store);
  Check(back.has_value(), "encoded record decodes");
  std::string b;
  Check(encode(**back, b).has_value(), "decoded record encodes");
  Check(a == b, "encoding survives a round trip");
}

}  // namespace sysauthfuzz
