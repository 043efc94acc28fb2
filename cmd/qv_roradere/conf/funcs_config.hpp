// Loading the configuration: reading the file, recognising its syntax,
// decoding, and setting the record up (built-in generator options, inherited
// authentication, defaults, validation, each peer's SSH client
// configuration). Runs on the start-up thread before any command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"
#include "logging/logger.hpp"

namespace conf {

// Reads and sets up the configuration file at `path` ("~" expanded, made
// absolute; its suffix picks the syntaxes to try). The record keeps a pointer
// to `log`, which must outlive it. Failure: the path cannot be made absolute
// or read, no syntax decodes the file (errs::ErrBadConf, or the nesting
// error of a reader that found the document nested too deeply), or set-up
// fails.
[[nodiscard]] errs::Result<std::unique_ptr<Config>> NewConfig(const std::string& path, logging::Logger& log);

// Decodes `bytes` with the syntaxes that the file-name suffix of `sfxHint`
// selects (a suffix such as ".toml", or a file path whose suffix is taken;
// empty tries all four) and sets the first decoded record up. A record that
// decodes but fails set-up ends the attempt with that error.
[[nodiscard]] errs::Result<std::unique_ptr<Config>> NewConfigBytes(std::string_view bytes, const std::string& sfxHint,
                                                                   logging::Logger& log);

// Sets the record up; repeatable (a second run leaves it as the first left
// it, with fresh SSH client configurations). A record without a logger gets
// a discarding one. Failure: the process's user cannot be looked up, a key
// path cannot be made absolute, validation fails (one line per failing
// field), or a key file cannot be read or parsed.
[[nodiscard]] errs::Status Setup(Config& c);

// The syntaxes the loader knows, in the order "any other suffix" tries them.
enum class Syntax { JSON, XML, TOML, YAML };
// The suffix of `path`: from its last "." on, when no "/" follows; else "".
[[nodiscard]] std::string suffixOf(std::string_view path);
// The syntaxes to try for a suffix (compared byte for byte).
[[nodiscard]] std::vector<Syntax> syntaxesFor(std::string_view suffix);

}  // namespace conf
