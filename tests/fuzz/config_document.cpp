// Fuzz target of the configuration loader for one syntax, chosen at build
// time by the file-name suffix QV_FUZZ_SUFFIX (".json", ".xml", ".yaml" or
// ".toml"): one binary per syntax.
//
// Properties: loading fails cleanly or gives a record that is set up (the
// defaults in place, every peer prepared, key paths absolute); setting that
// record up again succeeds and changes nothing; decoding the same bytes
// twice gives the same record.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/dump.hpp"
#include "cmd/qv_roradere/conf/funcs_auth.hpp"
#include "cmd/qv_roradere/conf/funcs_config.hpp"
#include "cmd/qv_roradere/conf/parse.hpp"
#include "logging/logger.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#ifndef QV_FUZZ_SUFFIX
#error "QV_FUZZ_SUFFIX names the syntax of this target"
#endif

namespace {

using fuzzcheck::Check;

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

errs::Status decode(std::string_view b, conf::Config& c) {
  const std::string_view sfx = QV_FUZZ_SUFFIX;
  if (sfx == ".json") return conf::parseJson(b, c);
  if (sfx == ".xml") return conf::parseXml(b, c);
  if (sfx == ".yaml") return conf::parseYaml(b, c);
  return conf::parseToml(b, c);
}

void checkAuth(const conf::Auth& a) {
  Check(a.User.has_value() && a.AuthKeys.has_value() && a.Timeout != 0, "an authentication is set up");
  for (const std::string& k : *a.AuthKeys) Check(k.starts_with('/'), "a key path is absolute");
}

void checkSetUp(const conf::Config& c, const logging::Logger* log) {
  Check(c.log == log && c.PwGenOpts.has_value(), "a loaded record has its logger and generator options");
  Check(c.Modes.FileMode && c.Modes.DirMode, "home modes have their defaults");
  Check(!c.ChrootModes || (c.ChrootModes->FileMode && c.ChrootModes->DirMode), "chroot modes have their defaults");
  if (c.Auth) checkAuth(*c.Auth);
  if (!c.Hosts) return;
  for (const conf::Remote& r : *c.Hosts) {
    Check(r.Port != 0 && r.connStr == r.Addr + ":" + std::to_string(r.Port), "a peer has its connection string");
    Check(r.log == log && r.cfg != nullptr && r.Auth.has_value(), "a peer is prepared");
    checkAuth(*r.Auth);
  }
}

}  // namespace

// A fresh private key, kept open on descriptor 99 so that the seed
// configurations can name it by one path in every process:
// /proc/self/fd/99. The process's user is "qvfuzz" with the scratch
// directory as home.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const std::string home = fuzzcheck::ScratchDir::Get().Path();
  static const std::string keyPath = home + "/id_ed25519";
  ssh_key key = nullptr;
  Check(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) == SSH_OK, "generate a key");
  Check(ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, keyPath.c_str()) == SSH_OK, "write the key");
  ssh_key_free(key);
  std::atexit([] { ::unlink(keyPath.c_str()); });
  const int fd = ::open(keyPath.c_str(), O_RDONLY);
  Check(fd >= 0 && ::dup2(fd, 99) == 99 && ::close(fd) == 0, "keep the key open on descriptor 99");
  conf::SetUserLookup([] { return errs::Result<conf::processUser>(conf::processUser{"qvfuzz", home}); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DiscardLogger log;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  conf::Config first, second;
  const auto st1 = decode(bytes, first);
  const auto st2 = decode(bytes, second);
  Check(st1.has_value() == st2.has_value(), "decoding is repeatable");
  if (st1) Check(conf::dumpConfig(first) == conf::dumpConfig(second), "decoding twice gives the same record");

  auto c = conf::NewConfigBytes(bytes, QV_FUZZ_SUFFIX, log);
  if (!st1) Check(!c.has_value(), "what does not decode does not load");
  if (!c) {
    Check(!c.error().Text().empty(), "a failure says why");
    return 0;
  }
  checkSetUp(**c, &log);
  const std::string before = conf::dumpConfig(**c);
  Check(conf::Setup(**c).has_value(), "a loaded record sets up again");
  checkSetUp(**c, &log);
  Check(conf::dumpConfig(**c) == before, "setting up again changes nothing");
  return 0;
}
