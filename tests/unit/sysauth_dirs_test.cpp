// Directory enforcement and the home guard, on trees in a temporary
// directory. The trees are given numeric owners that no account uses, which
// needs root; without it the tests that change owners are skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/dirs.hpp"
#include "cmd/qv_roradere/conf/sysauth/home_guard.hpp"
#include "cmd/qv_roradere/conf/sysauth/import.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "paths/paths.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Perms;
using sysauthtest::AuthFiles;
using sysauthtest::RecordingLogger;
using sysauthtest::TempDir;

constexpr uid_t kUid = 424201;
constexpr gid_t kGid = 424202;
constexpr gid_t kAdminGid = 424299;

// GTEST_SKIP returns from the test body, so nothing after this line runs when the effective UID is
// not 0.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root"

// A failed lstat is recorded as a non-fatal failure, and a zeroed stat is returned, so the caller
// keeps going and compares against zeros.
struct stat Lstat(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << p;
  return st;
}
// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
// Keeps the permission, set-id and sticky bits (07777) and drops the file-type bits.
unsigned ModeOf(const std::string& p) { return Lstat(p).st_mode & 07777; }

// ASSERT_EQ inside a void helper ends only the helper, not the calling test. The mode given is
// reduced by the umask, which the fixture sets to 022.
void Mkdir(const std::string& p, mode_t m = 0755) { ASSERT_EQ(::mkdir(p.c_str(), m), 0) << p; }
void Symlink(const std::string& target, const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }
// open applies the mode only when it creates the file, and reduces it by the umask. The chmod
// afterwards sets the exact bits, so 04755 keeps its set-uid bit.
void Touch(const std::string& p, mode_t m = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, m);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
  ::chmod(p.c_str(), m);
}

// Owner and mode bits of a path itself (a link is not followed).
struct OwnerMode {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const OwnerMode&) const = default;
};
// Prints, for example, "424201:424202 0770", then switches the stream back to decimal for later
// output.
std::ostream& operator<<(std::ostream& os, const OwnerMode& o) {
  return os << o.uid << ":" << o.gid << " 0" << std::oct << o.mode << std::dec;
}
// Taken with lstat, so for a link this is the link's own owner and mode, never its target's.
OwnerMode Of(const std::string& p) {
  struct stat st = Lstat(p);
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// A user record with its own store.
struct OneUser {
  // The user record points into this set's store, so the OneUser must outlive every use of user.
  conf::SysAuth set;
  conf::NixUser* user;
  OneUser(const std::string& name, uint64_t uid, uint64_t gid, const std::string& home) {
    user = set.store->newUser();
    auto n = set.store->save(name);
    // The fields follow a passwd line: name, password "x", uid, gid, an empty field, home and
    // shell. The name and home strings are saved into the store first.
    user->Public = conf::publicNixUser{n, "x", uid, gid, "", set.store->save(home), "/bin/sh"};
  }
};

// Counts the entries in /proc/self/fd other than "." and "..". That count includes the descriptor
// opendir holds, but it does so on every call, so two counts compare fairly. Without /proc both
// calls return -1.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class DirsTest : public ::testing::Test {
 protected:
  // Fixing the umask at 022 makes the modes of directories created under a requested mode
  // predictable. TearDown puts the previous mask back.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  TempDir tmp{"qvdirs"};
  mode_t oldMask_ = 0;
};

TEST_F(DirsTest, MissingHomeIsCreatedWithItsParents) {
  REQUIRE_ROOT();
  const std::string home = tmp / "a/b/alice";
  OneUser u("alice", kUid, kGid, home);
  // applyDirs takes the user, the group owner, Perms{file mode, directory mode}, an optional
  // chroot root and optional chroot modes.
  ASSERT_TRUE(conf::applyDirs(*u.user, kGid, Perms{0640, 0770}, std::nullopt, std::nullopt));
  EXPECT_EQ(Of(home), (OwnerMode{kUid, kGid, 0770}));
  // Parents are made with the directory mode less the umask and stay root's.
  EXPECT_EQ(Of(tmp / "a"), (OwnerMode{0, 0, 0750}));
  EXPECT_EQ(Of(tmp / "a/b"), (OwnerMode{0, 0, 0750}));
  // No chroot was given, so nothing may appear under tmp/chroot.
  EXPECT_FALSE(Exists(tmp / "chroot"));
}

TEST_F(DirsTest, TreeIsHandedOverWithoutFollowingLinks) {
  REQUIRE_ROOT();
  const std::string home = tmp / "home/alice";
  const std::string outside = tmp / "outside";
  Mkdir(tmp / "home");
  Mkdir(home, 0700);
  Mkdir(home + "/sub", 0700);
  Touch(home + "/sub/deep", 0600);
  Touch(home + "/file", 04755);  // set-id bits go as well
  Touch(outside, 0644);
  Mkdir(tmp / "outdir", 0711);
  Touch(tmp / "outdir/inner", 0600);
  Symlink(outside, home + "/link");
  Symlink(tmp / "outdir", home + "/dirlink");
  ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0604), 0);  // opening it would block

  OneUser u("alice", kUid, kGid, home);
  // 02770 carries the set-gid bit, and it reaches every directory in the tree. Files get 0660 with
  // no set-id bits.
  ASSERT_TRUE(conf::applyDirs(*u.user, kAdminGid, Perms{0660, 02770}, std::nullopt, std::nullopt));

  // Links keep 0777 because a link's own mode is not changed here; only its owner is. The fifo
  // likewise keeps 0604. Everything outside the home stays root's, with its mode untouched.
  const std::map<std::string, OwnerMode> want = {
      {home, {kUid, kAdminGid, 02770}},
      {home + "/sub", {kUid, kAdminGid, 02770}},
      {home + "/sub/deep", {kUid, kAdminGid, 0660}},
      {home + "/file", {kUid, kAdminGid, 0660}},
      {home + "/link", {kUid, kAdminGid, 0777}},     // the link itself
      {home + "/dirlink", {kUid, kAdminGid, 0777}},  // not descended
      {home + "/fifo", {kUid, kAdminGid, 0604}},     // owner only
      {outside, {0, 0, 0644}},
      {tmp / "outdir", {0, 0, 0711}},
      {tmp / "outdir/inner", {0, 0, 0600}},
  };
  for (const auto& [p, w] : want) EXPECT_EQ(Of(p), w) << p;
}

TEST_F(DirsTest, ChrootHomeIsTheRootJoinedWithTheHome) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::optional<Perms> chrootModes;
    unsigned wantDir, wantFile;
  };
  // Each half of the chroot modes that is absent falls back to the matching half of the home
  // modes, {0640, 0750}.
  const Case cases[] = {
      {"absent: the home modes", std::nullopt, 0750, 0640},
      {"directory mode only: home file mode", Perms{std::nullopt, 0711}, 0711, 0640},
      {"file mode only: home directory mode", Perms{0600, std::nullopt}, 0750, 0600},
      {"both", Perms{0604, 0705}, 0705, 0604},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own base directory, so one case's tree never meets the next.
    const std::string base = tmp / std::to_string(n++);
    const std::string home = base + "/home/alice";
    Mkdir(base);
    OneUser u("alice", kUid, kGid, home);
    // The chroot home already holds a file, so the walk of the chroot tree
    // shows its file mode.
    const std::string chrootHome = paths::Clean(base + "/chroot/" + home);
    // enforceTree takes a path, uid, gid, file mode and directory mode. Here it creates the chroot
    // home owned by root, so applyDirs must change an existing tree.
    ASSERT_TRUE(conf::enforceTree(chrootHome, 0, 0, 0644, 0755));
    Touch(chrootHome + "/f", 0644);
    ASSERT_TRUE(conf::applyDirs(*u.user, kGid, Perms{0640, 0750}, base + "/chroot/", c.chrootModes));
    EXPECT_EQ(Of(home), (OwnerMode{kUid, kGid, 0750}));
    // wantDir comes from the chroot directory mode when one is given, and otherwise from the
    // home's 0750.
    EXPECT_EQ(Of(chrootHome), (OwnerMode{kUid, kGid, c.wantDir}));
    EXPECT_EQ(Of(chrootHome + "/f"), (OwnerMode{kUid, kGid, c.wantFile}));
    EXPECT_EQ(Of(base + "/chroot").uid, 0u);  // above the chroot home: left alone
  }
}

// This test is not guarded by root, because every case fails before any owner or directory
// changes.
TEST_F(DirsTest, MissingModesFailInOrderBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::string home;
    std::optional<Perms> modes;
    std::string want;
  };
  const std::string home = tmp / "alice";
  // The order of the checks shows in the cases: an empty home is reported before any mode. An
  // absent Perms is reported as such. The file mode is checked before the directory mode, so
  // "neither mode" names the file mode.
  const Case cases[] = {
      {"no modes", home, std::nullopt, "no specified mode set"},
      {"neither mode", home, Perms{}, "no specified file mode"},
      {"no file mode", home, Perms{std::nullopt, 0750}, "no specified file mode"},
      {"no directory mode", home, Perms{0640, std::nullopt}, "no specified directory mode"},
      {"empty home first", "", std::nullopt, "empty path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneUser u("alice", kUid, kGid, c.home);
    // A chroot and chroot modes are passed, so the check also proves the chroot tree is not
    // created on failure.
    auto st = conf::applyDirs(*u.user, kGid, c.modes, tmp / "chroot", Perms{0600, 0700});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_FALSE(Exists(home));
    EXPECT_FALSE(Exists(tmp / "chroot"));
  }
  // The second part compares the error with the errs values themselves, not only with their text.
  OneUser u("alice", kUid, kGid, home);
  auto st = conf::applyDirs(*u.user, kGid, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errs::ErrMissingMode);
  st = conf::applyDirs(*u.user, kGid, Perms{std::nullopt, 0700}, std::nullopt, std::nullopt);
  EXPECT_EQ(st.error(), errs::ErrMissingFmode);
  st = conf::applyDirs(*u.user, kGid, Perms{0600, std::nullopt}, std::nullopt, std::nullopt);
  EXPECT_EQ(st.error(), errs::ErrMissingDmode);
}

TEST_F(DirsTest, LinksOnTheWayToTheHomeAreNeverFollowed) {
  REQUIRE_ROOT();
  // A target that must keep its owner and mode, and get nothing new.
  const std::string target = tmp / "target";
  Mkdir(target, 0755);
  Touch(target + "/keep", 0600);
  struct Case {
    const char* name;
    std::string link;  // made as a link to target
    std::string home;
    std::string want;
  };
  // Either way the first link met on the path stops the walk, and the message names that link, not
  // the home.
  const Case cases[] = {
      {"link in the middle", tmp / "mid", tmp / "mid/alice", (tmp / "mid") + " is a symbolic link; not followed"},
      {"home itself", tmp / "self", tmp / "self", (tmp / "self") + " is a symbolic link; not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Symlink(target, c.link);
    OneUser u("alice", kUid, kGid, c.home);
    auto st = conf::applyDirs(*u.user, kGid, Perms{0660, 0770}, std::nullopt, std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(Of(target), (OwnerMode{0, 0, 0755}));
    EXPECT_EQ(Of(target + "/keep"), (OwnerMode{0, 0, 0600}));
    EXPECT_FALSE(Exists(target + "/alice"));
    // The link is still root's, so not even an lchown was issued on it.
    EXPECT_EQ(Lstat(c.link).st_uid, 0u);
  }
  // A regular file on the way is no directory.
  Touch(tmp / "plain");
  // A regular file in the middle of the path fails when it is opened as a directory, and the
  // message carries that path and the system's reason.
  auto st = conf::enforceTree(tmp / "plain/alice", kUid, kGid, 0600, 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + (tmp / "plain") + ": Not a directory");
}

// The change time of every entry of a tree.
std::map<std::string, std::pair<time_t, long>> Ctimes(const std::string& root) {
  // Each path maps to its ctime seconds and nanoseconds. A chown or chmod moves the ctime even
  // when the values stay the same.
  std::map<std::string, std::pair<time_t, long>> out;
  std::error_code ec;
  out[root] = {Lstat(root).st_ctim.tv_sec, Lstat(root).st_ctim.tv_nsec};
  // The error_code form ends the loop on an error instead of throwing. The iterator does not enter
  // linked directories by default, so a link is listed once as itself.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st = Lstat(it->path());
    out[it->path()] = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  return out;
}

TEST_F(DirsTest, EntriesAlreadyRightAreNotRewritten) {
  REQUIRE_ROOT();
  const std::string home = tmp / "alice";
  Mkdir(home, 0700);
  Mkdir(home + "/d", 0700);
  Touch(home + "/d/f", 0600);
  Touch(home + "/g", 0600);
  Symlink("/etc/hostname", home + "/l");
  // The first pass brings the tree into the wanted state, so the second pass has nothing to
  // change.
  ASSERT_TRUE(conf::enforceTree(home, kUid, kGid, 0640, 0750));
  const auto before = Ctimes(home);
  // Five entries: the home, d, d/f, g and the link l.
  ASSERT_EQ(before.size(), 5u);

  // A change would move the change time by far more than the clock's step.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(conf::enforceTree(home, kUid, kGid, 0640, 0750));
  // Every ctime is unchanged, so no entry had chown or chmod applied again.
  EXPECT_EQ(Ctimes(home), before);

  // One entry off: only that one is changed.
  ASSERT_EQ(::chmod((home + "/d/f").c_str(), 0644), 0);
  auto expected = Ctimes(home);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(conf::enforceTree(home, kUid, kGid, 0640, 0750));
  auto after = Ctimes(home);
  // Only d/f moved, and it is back at the file mode 0640. The rest of the tree must match exactly.
  EXPECT_NE(after[home + "/d/f"], expected[home + "/d/f"]);
  EXPECT_EQ(ModeOf(home + "/d/f"), 0640u);
  after.erase(home + "/d/f");
  expected.erase(home + "/d/f");
  EXPECT_EQ(after, expected);
}

TEST_F(DirsTest, DeepTreeWithFewDescriptors) {
  REQUIRE_ROOT();
  // Each level holds "d" (the next level) and, after it in name order, a
  // file "z": the walk comes back to every level after the deepest one,
  // long after the shallow levels' descriptors were given up.
  constexpr int kDepth = 300;
  const std::string home = tmp / "alice";
  std::string p = home;
  Mkdir(p, 0700);
  std::vector<std::string> files;
  for (int i = 0; i < kDepth; ++i) {
    files.push_back(p + "/z");
    Touch(files.back(), 0600);
    p += "/d";
    Mkdir(p, 0700);
  }
  // The count taken before the walk must equal the count after it, so every descriptor the walk
  // opened was closed again.
  const int fds = OpenFds();
  ASSERT_TRUE(conf::enforceTree(home, kUid, kGid, 0640, 0750));
  EXPECT_EQ(OpenFds(), fds);
  // Each of the 300 "z" files is checked, from the shallowest level to the deepest.
  for (const auto& f : files) ASSERT_EQ(Of(f), (OwnerMode{kUid, kGid, 0640})) << f;
  // p is the deepest "d", which holds no entries of its own.
  EXPECT_EQ(Of(p), (OwnerMode{kUid, kGid, 0750}));
}

// ---- the home guard ----

// Accounts of the guard table: system accounts, backup users, a home that
// holds another's.
constexpr const char* kGuardPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "sysacct:x:3:3::/home/sysacct:/bin/sh\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n"
    "bob:x:1002:1002::/home/bob:/bin/sh\n"
    "carl:x:1003:1003::/srv/data/carl:/bin/sh\n"
    "dan:x:1004:1004::/srv/data:/bin/sh\n";

// Turns each passwd line into a shadow line with the same name (the text before the first ':') and
// a '!' password. For example, "alice:x:1001:..." becomes "alice:!:19700::::::". The loop steps
// from newline to newline, so each line must end with '\n'.
std::string ShadowFor(const std::string& passwd) {
  std::string out;
  size_t i = 0;
  while (i < passwd.size()) {
    size_t e = passwd.find('\n', i);
    out += passwd.substr(i, passwd.find(':', i) - i) + ":!:19700::::::\n";
    i = e + 1;
  }
  return out;
}

TEST(HomeGuard, Table) {
  // The four texts are, in order: passwd, shadow, group and gshadow.
  auto read = conf::getUsersGroups(kGuardPasswd, ShadowFor(kGuardPasswd), "root:x:0:\n", "root:*::\n");
  ASSERT_TRUE(read) << read.error().Text();
  // The same accounts in a set without tables (as decoded).
  conf::SysAuth listsOnly;
  listsOnly.Users = read->Users;
  listsOnly.Share(*read);

  struct Case {
    const char* user;
    const char* home;
    std::string want;  // empty: accepted
  };
  // Builds the full expected message: the raw home and user, then the reason.
  auto refused = [](std::string home, std::string user, std::string reason) {
    return "refusing home '" + home + "' of user '" + user + "': " + reason;
  };
  // Cleaning is shown in the cases: "/home//alice/" passes as alice's own home. "/home/./bob"
  // keeps its raw form in the prefix but the cleaned form in the reason. "/root/x" passes while
  // "/root" itself does not. The empty path returns "empty path" with no prefix. "ghost" has no
  // account, so no UID rule applies to it.
  const Case cases[] = {
      {"alice", "/home/alice", ""},
      {"alice", "/home//alice/", ""},
      {"ghost", "/home/ghost", ""},  // not (or no longer) an account
      {"carl", "/srv/data/carl", ""},
      {"alice", "/", refused("/", "alice", "'/' is not below a top-level directory")},
      {"alice", "/home", refused("/home", "alice", "'/home' is not below a top-level directory")},
      {"alice", "/etc", refused("/etc", "alice", "'/etc' is not below a top-level directory")},
      {"alice", "/etc/x", refused("/etc/x", "alice", "'/etc/x' is inside the system tree '/etc'")},
      {"alice", "/usr/lib/x", refused("/usr/lib/x", "alice", "'/usr/lib/x' is inside the system tree '/usr'")},
      {"alice", "/lib64/x", refused("/lib64/x", "alice", "'/lib64/x' is inside the system tree '/lib64'")},
      {"alice", "/lib/x", refused("/lib/x", "alice", "'/lib/x' is inside the system tree '/lib'")},
      {"alice", "/run/x", refused("/run/x", "alice", "'/run/x' is inside the system tree '/run'")},
      {"alice", "/boot/x", refused("/boot/x", "alice", "'/boot/x' is inside the system tree '/boot'")},
      {"alice", "/proc/1", refused("/proc/1", "alice", "'/proc/1' is inside the system tree '/proc'")},
      {"alice", "/home/bob", refused("/home/bob", "alice", "'/home/bob' is also the home of user 'bob'")},
      {"alice", "/home/./bob", refused("/home/./bob", "alice", "'/home/bob' is also the home of user 'bob'")},
      {"alice", "/root/x", ""},
      {"eve", "/root", refused("/root", "eve", "'/root' is not below a top-level directory")},
      {"root", "/home/newroot", refused("/home/newroot", "root", "the user has UID 0")},
      {"sysacct", "/home/sysacct", refused("/home/sysacct", "sysacct", "the user's UID 3 is below UID_MIN 1000")},
      {"alice", "relative/x", refused("relative/x", "alice", "not an absolute path")},
      {"alice", "/home/alice/../../etc",
       refused("/home/alice/../../etc", "alice", "'/etc' is not below a top-level directory")},
      {"alice", "/home/alice/../../etc/x",
       refused("/home/alice/../../etc/x", "alice", "'/etc/x' is inside the system tree '/etc'")},
      {"dan", "/srv/data", refused("/srv/data", "dan", "'/srv/data' holds the home '/srv/data/carl' of user 'carl'")},
      {"alice", "", "empty path"},
  };
  // Each case runs against both sets, and the guard is built once per set with UID_MIN 1000.
  for (const auto* set : {&*read, &listsOnly}) {
    const conf::HomeGuard guard(*set, 1000);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.user) + " " + c.home + (set == &listsOnly ? " (lists only)" : ""));
      auto st = guard.Check(c.user, c.home);
      if (c.want.empty()) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.want);
      }
      // The one-shot CheckHome must accept or refuse exactly where the reused guard does.
      auto one = conf::CheckHome(c.user, c.home, *set, 1000);
      EXPECT_EQ(bool(one), bool(st));
    }
  }
  // UID_MIN comes from the caller: with 1500 alice is a system account.
  auto st = conf::CheckHome("alice", "/home/alice", *read, 1500);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "refusing home '/home/alice' of user 'alice': the user's UID 1001 is below UID_MIN 1500");
}

TEST(HomeGuard, UidMinFromLoginDefs) {
  TempDir tmp("qvdefs");
  struct Case {
    const char* name;
    std::optional<std::string> text;  // absent: no file
    uint64_t want;
  };
  // ReadUidMin falls back to 1000 in these cases: no file, no key, a value that is not a number,
  // or an empty value. The first UID_MIN wins. Comment lines are skipped and tabs count as
  // separators. The key must match whole, so UID_MINIMUM is ignored.
  const Case cases[] = {
      {"no file", std::nullopt, 1000},
      {"no key", "UID_MAX 60000\nGID_MIN 1000\n", 1000},
      {"set", "UID_MAX 60000\nUID_MIN 500\n", 500},
      {"tabs and a comment", "# UID_MIN 5\n\tUID_MIN\t\t2000\n", 2000},
      {"first of two", "UID_MIN 1500\nUID_MIN 1600\n", 1500},
      {"not a number", "UID_MIN lots\n", 1000},
      {"no value", "UID_MIN\n", 1000},
      {"similar key", "UID_MINIMUM 5\n", 1000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh name, so a case with no text reads a path that does not exist, rather
    // than the file an earlier case left.
    const std::string name = "defs" + std::to_string(n++);
    if (c.text) tmp.write(name, *c.text);
    EXPECT_EQ(conf::ReadUidMin(tmp / name), c.want);
  }
}

// ---- applyDirs of a configuration ----

class ConfigDirsTest : public DirsTest {
 protected:
  // Backup group "backup": alice (home missing), bob (empty home), carl
  // (home /etc); dave is no backup user; UIDs above the default UID_MIN.
  void MakeFiles() {
    // bob's home field is empty (":::"), and carl's is /etc. dave is in his own group 424205, not
    // in backup.
    const std::string passwd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "alice:x:424201:424202::" +
        (tmp / "home/alice") +
        ":/bin/sh\n"
        "bob:x:424203:424202:::/bin/sh\n"
        "carl:x:424204:424202::/etc:/bin/sh\n"
        "dave:x:424205:424205::" +
        (tmp / "home/dave") + ":/bin/sh\n";
    // files_ holds the four account texts and gives their paths to env.
    files_.emplace(passwd, ShadowFor(passwd), "root:x:0:\nbackup:x:424202:alice,bob,carl\ndave:x:424205:\n",
                   "root:*::\nbackup:!::alice,bob,carl\ndave:!::\n");
    env.paths = files_->paths;
    env.loginDefs = tmp / "login.defs";  // missing: UID_MIN 1000
    // Two workers handle users at the same time, so the results for alice, bob and carl are
    // gathered together.
    env.workers = 2;
    cfg.Groups = std::vector<std::string>{"backup"};
    cfg.Modes = Perms{0640, 0750};
    cfg.log = &log;
  }
  // The optional lets a test build its own account files in place of MakeFiles.
  std::optional<AuthFiles> files_;
  conf::DirsEnv env;
  conf::Config cfg;
  RecordingLogger log;
};

TEST_F(ConfigDirsTest, EveryBackupUserWithErrorsCollected) {
  REQUIRE_ROOT();
  MakeFiles();
  cfg.Chroot = tmp / "chroot";
  cfg.ChrootModes = Perms{std::nullopt, 0711};
  // The owner and mode of /etc are taken before the run, to prove carl's refusal changed nothing
  // there.
  const OwnerMode etc = Of("/etc");
  auto st = conf::applyDirs(cfg, env);
  ASSERT_FALSE(st);
  // Each failing user adds one line, and alice's success does not end the run early.
  EXPECT_EQ(st.error().Text(),
            "empty path\n"
            "refusing home '/etc' of user 'carl': '/etc' is not below a top-level directory");
  EXPECT_EQ(Of(tmp / "home/alice"), (OwnerMode{424201, 424202, 0750}));
  // The chroot home is the chroot joined with the full absolute home path, and it gets the chroot
  // directory mode 0711.
  EXPECT_EQ(Of(tmp / "chroot" + tmp.path() + "/home/alice"), (OwnerMode{424201, 424202, 0711}));
  EXPECT_FALSE(Exists(tmp / "home/dave"));
  EXPECT_EQ(Of("/etc"), etc);

  using logging::Level;
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Config.applyDirs: Applying directory ownership/permissions."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Config.applyDirs: Applying directories for user 'alice'."));
  EXPECT_TRUE(
      log.Has(Level::Err, "conf.Config.applyDirs: Received error applying directories for user 'bob': empty path"));
  EXPECT_TRUE(log.Has(Level::Err,
                      "conf.Config.applyDirs: Received error applying directories for user 'carl': refusing home "
                      "'/etc' of user 'carl': '/etc' is not below a top-level directory"));
  // "Finished" is logged only when no user failed.
  EXPECT_FALSE(log.HasPrefix(Level::Debug, "conf.Config.applyDirs: Finished"));
  EXPECT_FALSE(log.HasPrefix(Level::Debug, "conf.Config.applyDirs: Applying directories for user 'dave'"));
}

TEST_F(ConfigDirsTest, GroupOwnerIsTheFirstAdminGroup) {
  REQUIRE_ROOT();
  MakeFiles();
  cfg.AdminGroups = {"bkadmin", "other"};
  std::vector<std::string> asked;
  // The hook stands in for the group lookup and returns the GID as text, while recording each name
  // asked for.
  env.groupGid = [&asked](const std::string& name) -> errs::Result<std::string> {
    asked.push_back(name);
    return std::to_string(kAdminGid);
  };
  auto st = conf::applyDirs(cfg, env);
  ASSERT_FALSE(st);  // bob and carl
  // Only the first admin group is looked up; "other" is never asked for.
  EXPECT_EQ(asked, std::vector<std::string>{"bkadmin"});
  EXPECT_EQ(Of(tmp / "home/alice"), (OwnerMode{424201, kAdminGid, 0750}));

  // The system's group database: "root" is GID 0 everywhere.
  env.groupGid = nullptr;
  cfg.AdminGroups = {"root"};
  (void)conf::applyDirs(cfg, env);
  EXPECT_EQ(Of(tmp / "home/alice"), (OwnerMode{424201, 0, 0750}));
}

TEST_F(ConfigDirsTest, FailuresBeforeAnyDirectory) {
  // This test is not guarded by root, because each case fails before any directory is made.
  MakeFiles();
  struct Case {
    const char* name;
    std::vector<std::string> admins;
    std::function<errs::Result<std::string>(const std::string&)> lookup;
    std::string wantErr;
    std::string wantLog;
  };
  const Case cases[] = {
      {"unknown admin group (system database)",
       {"qv-no-such-group-4242"},
       nullptr,
       "group: unknown group qv-no-such-group-4242",
       "conf.Config.applyDirs: Received error fetching admin group 'qv-no-such-group-4242': group: unknown group "
       "qv-no-such-group-4242"},
      {"GID that is no number",
       {"bkadmin"},
       [](const std::string&) -> errs::Result<std::string> { return std::string("12a"); },
       "parsing '12a': not a decimal integer",
       "conf.Config.applyDirs: Received error converting GID '12a' to int: parsing '12a': not a decimal integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.AdminGroups = c.admins;
    env.groupGid = c.lookup;
    auto st = conf::applyDirs(cfg, env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.wantErr);
    EXPECT_TRUE(log.Has(logging::Level::Err, c.wantLog)) << log.All();
    // No tmp/home proves that alice's home was not created before the failure.
    EXPECT_FALSE(Exists(tmp / "home"));
  }
  // An account set that cannot be read.
  env.paths.shadow = tmp / "missing";
  cfg.AdminGroups.clear();
  auto st = conf::applyDirs(cfg, env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(tmp / "missing"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(Exists(tmp / "home"));
}

TEST_F(ConfigDirsTest, NoGroupsConfiguredDoesNothing) {
  MakeFiles();
  cfg.Groups = std::nullopt;
  // An absent list and an empty list are both treated as no groups.
  for (auto groups : {std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>({})}) {
    cfg.Groups = groups;
    log.recs.clear();
    EXPECT_TRUE(conf::applyDirs(cfg, env));
    EXPECT_TRUE(log.Has(logging::Level::Warning,
                        "conf.Config.applyDirs: No Groups, AdminGroups or ExportGroups are configured; no "
                        "directories are enforced."))
        << log.All();
    EXPECT_FALSE(Exists(tmp / "home"));
  }
  // An exporter group alone still selects (no user): nothing to do, no warning.
  cfg.ExportGroups = {"backup"};
  log.recs.clear();
  EXPECT_TRUE(conf::applyDirs(cfg, env));
  EXPECT_FALSE(log.HasPrefix(logging::Level::Warning, "conf.Config.applyDirs")) << log.All();
  // With a group selected but no user to handle, the run still ends with the "Finished" message.
  EXPECT_TRUE(
      log.Has(logging::Level::Debug, "conf.Config.applyDirs: Finished applying directory ownership/permissions."));
}

// A set the caller read under its lock is narrowed and used as it is: the
// files are not read again (here they are gone), and the outcome is that
// of reading them. An import that applies nothing hands over its own set.
TEST_F(ConfigDirsTest, ASetAlreadyReadIsUsedInsteadOfTheFiles) {
  REQUIRE_ROOT();
  MakeFiles();
  // The caller's set is read from the files while they all still exist.
  auto local = conf::getLocalSysAuth(files_->paths);
  ASSERT_TRUE(local) << local.error().Text();
  const std::string want = "empty path\nrefusing home '/etc' of user 'carl': '/etc' is not below a top-level directory";

  env.local = &*local;
  // passwd now points at a missing file, so reading the files again would fail with a different
  // error.
  env.paths.passwd = tmp / "gone";
  auto st = conf::applyDirs(cfg, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), want);
  EXPECT_EQ(Of(tmp / "home/alice"), (OwnerMode{424201, 424202, 0750}));
  EXPECT_FALSE(Exists(tmp / "home/dave"));
  EXPECT_EQ(local->Users.size(), 5u) << "the caller's set is not narrowed";

  // alice's home is removed, so that the import must make it again for the check below to pass.
  ASSERT_EQ(::rmdir((tmp / "home/alice").c_str()), 0);
  conf::ImportPlan plan;
  // local is moved from here and is not used after this line.
  plan.local = std::move(*local);
  conf::ImportOptions o;
  o.paths = env.paths;  // passwd gone
  o.loginDefs = env.loginDefs;
  // The plan applies nothing, so ApplyImport hands its own set to the directory step, and the
  // outcome matches the run above.
  st = conf::ApplyImport(cfg, plan, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), want);
  EXPECT_EQ(Of(tmp / "home/alice"), (OwnerMode{424201, 424202, 0750}));

  // Without a set the files are read, and a missing one is the error.
  env.local = nullptr;
  st = conf::applyDirs(cfg, env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(tmp / "gone"), std::string::npos) << st.error().Text();
}

TEST_F(ConfigDirsTest, UidMinOfLoginDefs) {
  REQUIRE_ROOT();
  MakeFiles();
  // UID_MIN 424202 puts alice's 424201 below the limit, so she is refused like a system account.
  tmp.write("login.defs", "UID_MIN 424202\n");
  auto st = conf::applyDirs(cfg, env);
  ASSERT_FALSE(st);
  // Only the first line of the error is compared; the lines after it belong to the other users.
  EXPECT_EQ(
      st.error().Text().substr(0, st.error().Text().find('\n')),
      "refusing home '" + (tmp / "home/alice") + "' of user 'alice': the user's UID 424201 is below UID_MIN 424202");
  // alice is refused before her home is made.
  EXPECT_FALSE(Exists(tmp / "home/alice"));
}

TEST_F(ConfigDirsTest, HomesSharingAParentStillRefuseLinks) {
  REQUIRE_ROOT();
  // ann's home is missing, eve's holds a file; ben's home is a link and
  // cid's home lies below one; all four share the group and three of them
  // the directory of their homes.
  const std::string target = tmp / "target";
  Mkdir(target, 0755);
  Touch(target + "/keep", 0600);
  Mkdir(tmp / "home", 0755);
  Symlink(target, tmp / "home/ben");
  Symlink(target, tmp / "mid");
  Mkdir(tmp / "home/eve", 0700);
  Touch(tmp / "home/eve/data", 0600);
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  const std::pair<const char*, std::string> users[] = {
      {"ann", tmp / "home/ann"}, {"ben", tmp / "home/ben"}, {"cid", tmp / "mid/cid"}, {"eve", tmp / "home/eve"}};
  // ann, ben, cid and eve get 424210 to 424213, in that order.
  uid_t uid = 424210;
  for (const auto& [name, home] : users) {
    passwd += fmt::format("{}:x:{}:424202::{}:/bin/sh\n", name, uid++, home);
  }
  files_.emplace(passwd, ShadowFor(passwd), "root:x:0:\nbackup:x:424202:ann,ben,cid,eve\n",
                 "root:*::\nbackup:!::ann,ben,cid,eve\n");
  env.paths = files_->paths;
  env.loginDefs = tmp / "login.defs";
  // Three workers allow several homes under the same tmp/home to be handled at the same time.
  env.workers = 3;
  cfg.Groups = std::vector<std::string>{"backup"};
  cfg.Modes = Perms{0640, 0750};
  cfg.Chroot = tmp / "chroot";
  cfg.ChrootModes = Perms{std::nullopt, 0711};

  auto st = conf::applyDirs(cfg, env);
  ASSERT_FALSE(st);
  // Only ben and cid fail, one line each. ann and eve are still completed.
  EXPECT_EQ(st.error().Text(), (tmp / "home/ben") + " is a symbolic link; not followed\n" + (tmp / "mid") +
                                   " is a symbolic link; not followed");
  EXPECT_EQ(Of(target), (OwnerMode{0, 0, 0755}));
  EXPECT_EQ(Of(target + "/keep"), (OwnerMode{0, 0, 0600}));
  EXPECT_FALSE(Exists(target + "/cid"));
  EXPECT_EQ(Lstat(tmp / "home/ben").st_uid, 0u);
  EXPECT_EQ(Of(tmp / "home/ann"), (OwnerMode{424210, 424202, 0750}));
  EXPECT_EQ(Of(tmp / "home/eve"), (OwnerMode{424213, 424202, 0750}));
  EXPECT_EQ(Of(tmp / "home/eve/data"), (OwnerMode{424213, 424202, 0640}));
  // The shared parent existed beforehand and stays root's with 0755.
  EXPECT_EQ(Of(tmp / "home"), (OwnerMode{0, 0, 0755}));
  const std::string chrootHome = tmp / "chroot" + tmp.path() + "/home";
  EXPECT_EQ(Of(chrootHome + "/ann"), (OwnerMode{424210, 424202, 0711}));
  EXPECT_EQ(Of(chrootHome + "/eve"), (OwnerMode{424213, 424202, 0711}));
  // The worked number: 0711 & ~022 = 0711, so the mode is unchanged.
  EXPECT_EQ(Of(chrootHome), (OwnerMode{0, 0, 0711}));  // made with the chroot mode less the umask
  // ben's chroot home is not made, because his home was refused.
  EXPECT_FALSE(Exists(chrootHome + "/ben"));
}

}  // namespace
