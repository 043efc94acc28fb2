// Multi-line renderings of configuration records for debug messages. They
// show paths, names and host keys; the configuration holds no secrets.
#pragma once

#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/types.hpp"

namespace conf {

// `indent` is the nesting depth (two spaces each) of the record's fields.
[[nodiscard]] std::string dumpAuth(const Auth* a, int indent = 0);  // "<none>" when null
[[nodiscard]] std::string dumpRemote(const Remote& r, int indent = 0);
[[nodiscard]] std::string dumpRemotes(const std::optional<std::vector<Remote>>& hosts);
[[nodiscard]] std::string dumpConfig(const Config& c);

}  // namespace conf
