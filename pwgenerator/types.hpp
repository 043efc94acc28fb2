// Options record of the password generator (also the configuration's pwgen
// section). Plain data; the generator's operations live in pwgenerator.hpp.
#pragma once

#include <cstdint>
#include <vector>

namespace pwgenerator {

// One character: a Unicode code point.
using Char = int32_t;
// Ordered list of characters; duplicates allowed.
using CharSet = std::vector<Char>;

struct GenOpts {
  bool Alpha = false;
  bool Numeric = false;
  bool Symbols = false;
  bool ExtendedSymbols = false;
  uint64_t CountUpper = 0;
  uint64_t CountLower = 0;
  uint64_t CountNumbers = 0;
  uint64_t CountSymbols = 0;
  uint64_t CountExtended = 0;
  CharSet DisabledChars;
  uint64_t LengthMin = 0;
  uint64_t LengthMax = 0;
  uint64_t Count = 0;

  bool operator==(const GenOpts&) const = default;
};

}  // namespace pwgenerator
