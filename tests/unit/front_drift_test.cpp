// The fingerprint that the sync dry run and the drift report show in place
// of a password hash, the digest under it, and the abbreviation of cells.
#include <gtest/gtest.h>

#include <string>

#include "cmd/qv_roradere/drift.hpp"

namespace {

TEST(Sha256, KnownDigestsAcrossThePaddingBoundaries) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmnomnopnopq",
       "9715fc609e6ac2cf39cf7e77b2b311c80a4e711d2143bbd7a4c1bd6301e4a35c"},
      // One block exactly full with the length, one that needs a second
      // block for it, and a whole block of data.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(roradere::Sha256Hex(c.in), c.want);
  }
}

TEST(HashFingerprint, SchemeAndTwelveHexDigitsNeverTheHash) {
  struct Case {
    const char* hash;
    const char* want;
  };
  const Case cases[] = {
      {"$y$j9T$abc$def", "$y$9602ed4b473a"},
      {"!$6$salt$XYZ", "!$6$0377364ccd63"},  // locked: the mark stays
      {"$2b$10$abc", "$2b$d9c5d7ff3f89"},
      {"abDESxyz12345", "f2e30d5cee64"},  // no scheme
      {"", "[]"},
      {"*", "[*]"},
      {"!", "[!]"},
      {"!*", "[!*]"},
      {"x", "[x]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    const std::string fp = roradere::HashFingerprint(c.hash);
    EXPECT_EQ(fp, c.want);
    const std::string h = c.hash;
    if (h.size() > 4) {
      // Nothing of the hash past its scheme shows.
      const size_t cut = h.rfind('$');
      const std::string secret = cut == std::string::npos ? h : h.substr(cut + 1);
      EXPECT_EQ(fp.find(secret), std::string::npos);
    }
  }
  EXPECT_NE(roradere::HashFingerprint("$6$s$A"), roradere::HashFingerprint("$6$s$B"));
}

TEST(Abbrev, CutsWithATilde) {
  struct Case {
    const char* in;
    size_t width;
    const char* want;
  };
  const Case cases[] = {
      {"alice", 8, "alice"}, {"12345678", 8, "12345678"}, {"123456789", 8, "1234567~"}, {"abc", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roradere::Abbrev(c.in, c.width), c.want);
  }
}

}  // namespace
