// Random passwords from configurable character classes. All randomness comes
// from getrandom(2). The class sets are immutable and may be read from any
// thread; an options record must not be used by two generations at once,
// because Generate and GenerateOnce write their defaults back into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "pwgenerator/types.hpp"

namespace pwgenerator {

// The fixed class sets, in their fixed order.
[[nodiscard]] const CharSet& upper();
[[nodiscard]] const CharSet& lower();
[[nodiscard]] const CharSet& numeric();
[[nodiscard]] const CharSet& symbols();          // 32 printable ASCII punctuation characters
[[nodiscard]] const CharSet& extendedSymbols();  // 120 Windows-1252 characters 0x80-0xFE
[[nodiscard]] const CharSet& alpha();            // upper followed by lower

// Error values (texts exact).
extern const errs::Error ErrEmptyCharsets;
extern const errs::Error ErrIncompatCharsetFilter;
extern const errs::Error ErrSwitchedLenLimits;
extern const errs::Error ErrTooSmall;
// A class whose count is not 0, or the whole combined set, has every one of
// its characters disabled, so no character could ever be drawn for it. The
// error returned wraps this value with the name of the set.
extern const errs::Error ErrAllCharsDisabled;

// Makes opts.Count passwords (0 counts as 1; a LengthMax of 0 becomes 256;
// both are written back into `opts`). Fails before drawing anything on
// inconsistent options. When some passwords fail, the result is the
// aggregate of their errors (one per line).
[[nodiscard]] errs::Result<std::vector<std::string>> Generate(GenOpts& opts);
// Sets opts.Count to 1 and returns the one password Generate makes.
[[nodiscard]] errs::Result<std::string> GenerateOnce(GenOpts& opts);
// The combined set of the enabled classes (disabled characters not removed).
[[nodiscard]] errs::Result<CharSet> Chars(const GenOpts& opts);
// Consistency checks of the options: counts of disabled classes, the sum of
// the counts against LengthMax, LengthMax against LengthMin.
[[nodiscard]] errs::Status sanChk(const GenOpts& opts);
// One password over `chars` (the result of Chars): a uniform length in
// [max(LengthMin,1), LengthMax], the required characters of each class, the
// rest uniform over `chars` without DisabledChars, then shuffled.
[[nodiscard]] errs::Result<std::string> generatePassword(const GenOpts& opts, const CharSet& chars);
// One element of `set`, uniformly. An empty set is an error.
[[nodiscard]] errs::Result<Char> RandChar(const CharSet& set);
// Uniform in [0, max); a max of 0 (or less) gives 0.
[[nodiscard]] errs::Result<int64_t> saferRandInt(int64_t max);
// A uniform permutation of the characters (code points) of `password`.
[[nodiscard]] errs::Result<std::string> passwordShuffle(std::string_view password);

// The characters of a UTF-8 text, in order, duplicates kept; each byte of an
// invalid sequence becomes U+FFFD.
[[nodiscard]] CharSet UnmarshalText(std::string_view text);
// The set's characters encoded as UTF-8 (invalid code points as U+FFFD).
[[nodiscard]] std::string String(const CharSet& set);

// Test seam: the random source fills `buf` completely or fails. Returns the
// previous source. The default reads getrandom(2).
using RandomSource = std::function<errs::Status(void* buf, size_t len)>;
RandomSource SetRandomSource(RandomSource src);

}  // namespace pwgenerator
