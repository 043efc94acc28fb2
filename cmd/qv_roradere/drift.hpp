// What the dry run of sync and the drift report show of an account without
// showing a secret: a password hash only as a fingerprint.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace roradere {

// The SHA-256 digest of `data` as 64 lower-case hex digits.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

// A hash field as it may be shown: its leading "!" (a locked account) and
// its scheme prefix ("$y$", "$6$", "$2b$") kept, then the first 12 hex
// digits of the SHA-256 of the whole field. A field that holds no hash
// ("", "*", "!", "x", "!*") is shown as it is, in brackets ("[*]"), since
// it hides nothing.
[[nodiscard]] std::string HashFingerprint(std::string_view hash);

// `s` cut to `width` characters, the last one replaced by "~" when cut.
[[nodiscard]] std::string Abbrev(std::string_view s, size_t width);

}  // namespace roradere
