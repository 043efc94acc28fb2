// Fuzz target of the whole-file reader of an account set. The input is the
// passwd, shadow, group and gshadow texts, separated by NUL bytes; they are
// written as four files and read with and without links and private text,
// and also handed to the in-memory reader.
//
// Properties: every reading fails alike (same error text) or succeeds; a
// successful reading has the lists that a plain line-by-line reading gives,
// whatever it was asked for (without private text: the same public halves
// and private halves with empty text); the name tables match the lists; a
// linked set has its id tables and every link, an unlinked set has none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "tests/fuzz/account_sets.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  using fuzzcheck::DescribeAll;
  const auto text = fuzzcheck::SplitInput(data, size, 4);
  auto& dir = fuzzcheck::ScratchDir::Get();
  conf::AuthPaths p;
  p.passwd = dir.Write("passwd", text[0]);
  p.shadow = dir.Write("shadow", text[1]);
  p.group = dir.Write("group", text[2]);
  p.gshadow = dir.Write("gshadow", text[3]);
  p.lock = dir.Path() + "/lock";

  auto memory = conf::getUsersGroups(text[0], text[1], text[2], text[3]);
  auto linked = conf::getLocalSysAuth(p, nullptr, conf::ReadOptions{});
  auto records = conf::getLocalSysAuth(p, nullptr, conf::ReadOptions{.link = false});
  auto names = conf::getLocalSysAuth(p, nullptr, conf::ReadOptions{.link = false, .keepPrivateText = false});
  const auto plain = fuzzcheck::ReadInOrder(text[0], text[1], text[2], text[3]);

  Check(memory.has_value() == plain.has_value(), "the reader fails exactly when a line-by-line reading fails");
  Check(linked.has_value() == memory.has_value() && records.has_value() == memory.has_value() &&
            names.has_value() == memory.has_value(),
        "every reading succeeds or fails alike");
  if (!memory) {
    const std::string& why = memory.error().Text();
    Check(!why.empty(), "a failure says why");
    Check(linked.error().Text() == why && records.error().Text() == why && names.error().Text() == why,
          "every reading fails with the same error");
    return 0;
  }

  for (const conf::SysAuth* s : {&*memory, &*linked, &*records}) {
    Check(DescribeAll(s->Users) == plain->users, "the users are those of a line-by-line reading");
    Check(DescribeAll(s->Groups) == plain->groups, "the groups are those of a line-by-line reading");
    fuzzcheck::CheckNameTables(*s);
  }
  Check(fuzzcheck::DescribePublicAll(names->Users) == fuzzcheck::DescribePublicAll(records->Users) &&
            fuzzcheck::DescribePublicAll(names->Groups) == fuzzcheck::DescribePublicAll(records->Groups),
        "a reading without private text has the same public halves");
  fuzzcheck::CheckNoPrivateText(*names);
  fuzzcheck::CheckLinked(*memory);
  fuzzcheck::CheckLinked(*linked);
  fuzzcheck::CheckUnlinked(*records);
  fuzzcheck::CheckUnlinked(*names);
  Check(linked->PasswdUpdated == records->PasswdUpdated && linked->ShadowUpdated == names->ShadowUpdated &&
            linked->GroupUpdated == records->GroupUpdated && linked->GshadowUpdated == names->GshadowUpdated,
        "every reading has the files' times");
  return 0;
}
