/*
 * Tests errs::Error. A named error equals only itself or its copies, never another error with the
 * same text. Wrap puts context before the wrapped text, joined by ": ", while errs::Is still finds
 * the named error through any number of wrapping layers. The last test pins the fixed text of each
 * shared named error.
 */
#include "errs/errs.hpp"

#include <gtest/gtest.h>

TEST(Errs, NamedValuesCompareByIdentityNotText) {
  errs::Error same_text("user already exists");
  EXPECT_EQ(errs::ErrUserExists.Text(), same_text.Text());
  // Equality is by identity: same text is not enough, while a copy (next lines) compares equal.
  EXPECT_FALSE(errs::ErrUserExists == same_text);
  errs::Error copy = errs::ErrUserExists;
  EXPECT_TRUE(copy == errs::ErrUserExists);
}

TEST(Errs, WrapKeepsIdentityAndAddsContext) {
  auto w = errs::Error::Wrap("reading /etc/passwd", errs::ErrEmptyFile);
  EXPECT_EQ(w.Text(), "reading /etc/passwd: an empty auth file was passed");
  EXPECT_TRUE(errs::Is(w, errs::ErrEmptyFile));
  EXPECT_FALSE(errs::Is(w, errs::ErrBadConf));
  // A second wrapping layer: Is must look through both to reach ErrEmptyFile.
  auto ww = errs::Error::Wrap("outer", w);
  EXPECT_TRUE(errs::Is(ww, errs::ErrEmptyFile));
}

TEST(Errs, SharedTexts) {
  struct Case {
    const errs::Error& e;
    const char* text;
  } cases[] = {
      {errs::ErrBadConf, "unable to determine config syntax"},
      {errs::ErrBadHkType, "invalid host key type"},
      {errs::ErrBadPerms, "permission denied"},
      {errs::ErrBadPubUser, "invalid passwd string format"},
      {errs::ErrBadPrivUser, "invalid shadow string format"},
      {errs::ErrBadPubGrp, "invalid group string format"},
      {errs::ErrBadPrivGrp, "invalid gshadow string format"},
      {errs::ErrBadUname, "invalid username; does not match naming policy"},
      {errs::ErrEmptyFile, "an empty auth file was passed"},
      {errs::ErrMissingMode, "no specified mode set"},
      {errs::ErrMissingFmode, "no specified file mode"},
      {errs::ErrMissingDmode, "no specified directory mode"},
      {errs::ErrUserExists, "user already exists"},
      {errs::ErrUserNotExists, "user does not exist"},
  };
  // Each text is matched exactly, so any change to a shared message fails here.
  for (const auto& c : cases) EXPECT_EQ(c.e.Text(), c.text);
}
