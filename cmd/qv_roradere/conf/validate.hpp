// Validation of a set-up configuration record against its declared rules.
// Stateless apart from the file-system look-ups of the path rules.
#pragma once

#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// Checks every rule of every field (declaration order, list entries in list
// order). Failure: one error whose text holds a line per failing field,
// "Key: '<path>' Error:Field validation for '<field>' failed on the '<rule>' tag",
// lines joined by "\n".
[[nodiscard]] errs::Status validateConfig(const Config& c);

// The single rules, for the validator and its tests.
// A host name (RFC 1123 labels), an IPv4 or IPv6 address, or a fully
// qualified name with an optional final ".".
[[nodiscard]] bool ruleAddress(std::string_view s);
// Standard Base64 with padding, at least one group of four.
[[nodiscard]] bool ruleBase64(std::string_view s);
// An existing entry that is not a directory.
[[nodiscard]] bool ruleFile(const std::string& p);
// Not an existing directory; a missing path must not be blank, end in "/" or
// be malformed.
[[nodiscard]] bool ruleFilePath(const std::string& p);
// An existing directory, or a well-formed path that ends in "/".
[[nodiscard]] bool ruleDirPath(const std::string& p);
// One of the host-key format names of consts.hpp.
[[nodiscard]] bool ruleHostkeyType(std::string_view s);

}  // namespace conf
