// Fuzz target of the configuration loader: every input is decoded and set up
// as a JSON, XML, YAML and TOML file in turn. Decoding and set-up must fail
// cleanly or succeed; nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/qv_roradere/conf/funcs_config.hpp"
#include "logging/logger.hpp"

namespace {

// Formats nothing and keeps nothing, but reports debug output as on so every
// message of the loader is built.
class DiscardLogger : public logging::Logger {
 public:
  errs::Status Log(logging::Level, std::string_view) override { return {}; }
  errs::Status DoDebug(bool) override { return {}; }
  bool GetDebug() override { return true; }
  errs::Result<std::string> GetPrefix() override { return std::string(); }
  errs::Status SetPrefix(std::string) override { return {}; }
  errs::Status Setup() override { return {}; }
  errs::Status Shutdown() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DiscardLogger log;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* sfx : {".json", ".xml", ".yaml", ".toml"}) {
    auto c = conf::NewConfigBytes(bytes, sfx, log);
    if (c) {
      // A record that loaded must set up again the same way.
      (void)conf::Setup(**c);
    }
  }
  return 0;
}
