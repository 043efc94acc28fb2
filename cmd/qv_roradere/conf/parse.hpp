// Readers of the four configuration syntaxes and the scalar forms they share.
// Each reader decodes a whole document into a fresh Config; it fills nothing
// that the document does not say (no defaults, no validation). Stateless; safe
// from any thread on distinct records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// The deepest nesting a configuration document (and an export document) may
// have: arrays, objects, tables, elements, sequences and mappings, the
// document's outermost one being level 1. Each reader refuses a deeper
// document before a library builds, frees or walks its structure
// recursively, so no step recurses further than this.
inline constexpr size_t maxNesting = 256;
// "nesting deeper than 256 levels"; a reader returns it wrapped in its
// syntax name ("json: nesting deeper than 256 levels").
extern const errs::Error ErrNestingTooDeep;

// Decoders. Failure means the document is not of this syntax, holds a value
// of the wrong form or nests too deeply (ErrNestingTooDeep); `c` is then in
// an unspecified state.
[[nodiscard]] errs::Status parseJson(std::string_view b, Config& c);
[[nodiscard]] errs::Status parseXml(std::string_view b, Config& c);
[[nodiscard]] errs::Status parseToml(std::string_view b, Config& c);
[[nodiscard]] errs::Status parseYaml(std::string_view b, Config& c);

// An integer written as the YAML text of a plain scalar: decimal, "0x" hex,
// "0o" or leading-"0" octal, "0b" binary, with an optional "+" (or "-" when
// `allowNegative`). Values beyond [min, max] fail.
[[nodiscard]] errs::Result<int64_t> parseIntText(std::string_view s, int64_t min, int64_t max);
[[nodiscard]] errs::Result<uint64_t> parseUintText(std::string_view s, uint64_t max);

// A duration text: an optional sign, then one or more decimal numbers (with
// an optional fraction), each followed by a unit: "ns", "us", "ms", "s", "m",
// "h" ("1m30s", "1.5h"). "0" alone is zero. The result is in nanoseconds.
[[nodiscard]] errs::Result<int64_t> parseDurationText(std::string_view s);
// The shortest duration text of `ns` ("30s", "1m30s", "1.5ms", "0s").
[[nodiscard]] std::string formatDuration(int64_t ns);

// The whole content of the file at `path`; errors name the file. A file
// longer than `limit` bytes fails with "read <path>: <tooLarge>".
[[nodiscard]] errs::Result<std::string> readFileBytes(const std::string& path, size_t limit = SIZE_MAX,
                                                      std::string_view tooLarge = "");

// `pattern` compiled with RE2 (errors are returned, never printed).
[[nodiscard]] errs::Result<std::shared_ptr<const re2::RE2>> compileRegex(const std::string& pattern);

// ASCII case-insensitive equality (JSON and TOML key matching).
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

}  // namespace conf
