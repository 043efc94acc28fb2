// The tree and path helpers behind create, delete and directory
// enforcement: the upward lists of the chroot home and the chroot root, the
// mode texts of messages, and the walks that must never follow a symbolic
// link, also when the tree changes under them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/tree_walk.hpp"
#include "test_util.hpp"

namespace {

using testutil::TempDir;
namespace fs = std::filesystem;

struct UpwardCase {
  std::string from, stop;
  std::vector<std::string> want;
};

TEST(UpwardDirs, Table) {
  const std::vector<UpwardCase> cases = {
      // The chroot home up to the chroot root, which is left out.
      {"/srv/chroot/home/alice", "/srv/chroot", {"/srv/chroot/home/alice", "/srv/chroot/home"}},
      {"/srv/chroot/home/alice/", "/srv/chroot", {"/srv/chroot/home/alice", "/srv/chroot/home"}},
      {"/srv/chroot/home/alice//", "/srv/chroot", {"/srv/chroot/home/alice", "/srv/chroot/home"}},
      {"/srv/chroot", "/srv/chroot", {}},
      // The ancestors of a chroot root: "/" is never in the list.
      {"/srv", "/", {"/srv"}},
      {"/a/b/c", "/", {"/a/b/c", "/a/b", "/a"}},
      {"/", "/", {}},
      {"", "/", {}},
      // A stop that is never met ends at "/".
      {"/x/y", "/other", {"/x/y", "/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " up to " + c.stop);
    EXPECT_EQ(conf::UpwardDirs(c.from, c.stop), c.want);
  }
}

TEST(UpwardDirs, ParentOfChrootRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/chroot", "/srv"}, {"/srv", "/"}, {"/a/b/", "/a/b"}, {"/a//b", "/a"}, {"rel", ""}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(conf::ParentDir(in), want);
  }
  EXPECT_EQ(conf::TrimTrailingSlashes("/srv/chroot///"), "/srv/chroot");
  EXPECT_EQ(conf::TrimTrailingSlashes("/"), "");
}

TEST(ModeText, OctalAndSymbolic) {
  struct Case {
    uint32_t mode;
    std::string octal, symbolic;
  };
  const std::vector<Case> cases = {
      {0770, "0o770", "-rwxrwx---"}, {0660, "0o660", "-rw-rw----"}, {0555, "0o555", "-r-xr-xr-x"},
      {0751, "0o751", "-rwxr-x--x"}, {0755, "0o755", "-rwxr-xr-x"}, {0, "0o0", "----------"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octal);
    EXPECT_EQ(conf::OctalMode(c.mode), c.octal);
    EXPECT_EQ(conf::SymbolicMode(c.mode), c.symbolic);
  }
}

// A home with a file, a directory, and links to a directory and a file
// outside it.
struct Tree {
  TempDir tmp{"qvwalk"};
  std::string home = tmp / "home";
  std::string outside = tmp / "outside";
  Tree() {
    tmp.write("home/b/x", "x");
    tmp.write("home/a", "a");
    tmp.write("outside/secret", "s", 0600);
    ::chmod(outside.c_str(), 0700);
    fs::create_symlink(outside, home + "/c");
    fs::create_symlink(outside + "/secret", home + "/d");
  }
};

std::vector<std::string> walkPaths(const std::string& root, conf::WalkResult* result = nullptr) {
  std::vector<std::string> seen;
  conf::WalkHooks h;
  h.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
    seen.emplace_back(e.path);
    return conf::WalkStep::Continue;
  };
  auto r = conf::WalkTree(root, h);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (r && result != nullptr) *result = *r;
  return seen;
}

TEST(WalkTree, RootFirstThenNameOrderWithoutFollowingLinks) {
  Tree t;
  conf::WalkResult res{};
  EXPECT_EQ(walkPaths(t.home, &res), (std::vector<std::string>{t.home, t.home + "/a", t.home + "/b", t.home + "/b/x",
                                                               t.home + "/c", t.home + "/d"}));
  EXPECT_EQ(res, conf::WalkResult::Done);
}

TEST(WalkTree, MissingRootAndLinkedRoot) {
  Tree t;
  conf::WalkResult res{};
  EXPECT_TRUE(walkPaths(t.tmp / "nosuch", &res).empty());
  EXPECT_EQ(res, conf::WalkResult::RootMissing);
  // A root that is a link is visited as the link and never entered.
  EXPECT_EQ(walkPaths(t.home + "/c"), std::vector<std::string>{t.home + "/c"});
  // Nor is a path whose way passes through a link.
  conf::WalkHooks h;
  h.visit = [](const conf::TreeEntry&) -> errs::Result<conf::WalkStep> { return conf::WalkStep::Continue; };
  auto r = conf::WalkTree(t.home + "/c/secret", h);
  ASSERT_FALSE(r);
  EXPECT_EQ(conf::ErrnoOf(r.error()), ENOTDIR) << r.error().Text();
}

TEST(WalkTree, DirectorySwappedForLinkIsNotEntered) {
  Tree t;
  std::vector<std::string> seen, unreadable;
  conf::WalkHooks h;
  h.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
    seen.emplace_back(e.path);
    if (e.path == t.home + "/b") {
      // The owner swaps the directory for a link after its status was read.
      fs::remove_all(t.home + "/b");
      fs::create_symlink(t.outside, t.home + "/b");
    }
    return conf::WalkStep::Continue;
  };
  h.unreadable = [&](const conf::TreeEntry& e, const errs::Error& err) -> errs::Status {
    unreadable.push_back(std::string(e.path) + " " + std::to_string(conf::ErrnoOf(err)));
    return {};
  };
  ASSERT_TRUE(conf::WalkTree(t.home, h));
  EXPECT_EQ(seen, (std::vector<std::string>{t.home, t.home + "/a", t.home + "/b", t.home + "/c", t.home + "/d"}));
  EXPECT_EQ(unreadable, std::vector<std::string>{t.home + "/b " + std::to_string(ENOTDIR)});
}

// A hook that asks for Again is given the entry once more with its fresh
// status (and a directory it has become is entered). With revisitSwapped, a
// directory swapped for a link after its visit is visited again instead of
// being unreadable.
TEST(WalkTree, EntryVisitedAgainWhenItChanged) {
  struct Case {
    const char* name;
    const char* swapped;  // the entry the hook replaces on its first visit
    bool dirForLink;      // the swap: the directory for a link, else the file for a directory
    bool askAgain;        // the hook asks for Again right after its swap
    bool revisitSwapped;
    std::vector<std::string> want;  // "<path below the home> <again>" of every visit
    std::vector<std::string> wantUnreadable;
  };
  const Case cases[] = {
      {"file swapped for a directory, which is entered",
       "/a",
       false,
       true,
       false,
       {" 0", "/a 0", "/a 1", "/a/new 0", "/b 0", "/b/x 0", "/c 0", "/d 0"},
       {}},
      {"directory swapped for a link, revisited",
       "/b",
       true,
       false,
       true,
       {" 0", "/a 0", "/b 0", "/b 1", "/c 0", "/d 0"},
       {}},
      {"directory swapped for a link, unreadable",
       "/b",
       true,
       false,
       false,
       {" 0", "/a 0", "/b 0", "/c 0", "/d 0"},
       {"/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const std::string target = t.home + c.swapped;
    std::vector<std::string> seen, unreadable;
    conf::WalkHooks h;
    h.revisitSwapped = c.revisitSwapped;
    h.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
      seen.push_back(std::string(e.path).substr(t.home.size()) + (e.again ? " 1" : " 0"));
      if (e.path != target || e.again) return conf::WalkStep::Continue;
      fs::remove_all(target);
      if (c.dirForLink) {
        fs::create_symlink(t.outside, target);
      } else {
        t.tmp.write("home" + std::string(c.swapped) + "/new", "n");
      }
      return c.askAgain ? conf::WalkStep::Again : conf::WalkStep::Continue;
    };
    h.unreadable = [&](const conf::TreeEntry& e, const errs::Error&) -> errs::Status {
      unreadable.push_back(std::string(e.path).substr(t.home.size()));
      return {};
    };
    auto r = conf::WalkTree(t.home, h);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(unreadable, c.wantUnreadable);
  }
}

TEST(WalkTree, SecondAgainFailsTheWalk) {
  Tree t;
  int visits = 0;
  conf::WalkHooks h;
  h.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
    if (e.path != t.home + "/a") return conf::WalkStep::Continue;
    ++visits;
    return conf::WalkStep::Again;
  };
  auto r = conf::WalkTree(t.home, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), t.home + "/a changed while it was being walked");
  EXPECT_EQ(visits, 2);
}

TEST(WalkDir, WalksAnOpenDirectoryFromItsDescriptor) {
  Tree t;
  auto dir = conf::MakeAndOpenDirs(t.home, 0755);
  ASSERT_TRUE(dir) << dir.error().Text();
  std::vector<std::string> seen;
  conf::WalkHooks h;
  h.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
    seen.push_back(std::string(e.path) + " " + std::string(e.name));
    return conf::WalkStep::Continue;
  };
  // The descriptor keeps the directory that was opened, whatever the path
  // names later.
  fs::rename(t.home, t.tmp / "moved");
  fs::create_symlink(t.outside, t.home);
  ASSERT_TRUE(conf::WalkDir(std::move(*dir), t.home, h));
  EXPECT_EQ(seen, (std::vector<std::string>{t.home + " .", t.home + "/a a", t.home + "/b b", t.home + "/b/x x",
                                            t.home + "/c c", t.home + "/d d"}));
}

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(WalkTree, DeepTreeWithBoundedDescriptors) {
  TempDir tmp("qvdeep");
  const std::string root = tmp / "r";
  std::string p = root;
  std::vector<std::string> want = {root};
  for (int i = 0; i < 300; ++i) {
    p += "/d";
    want.push_back(p);
  }
  fs::create_directories(p);
  tmp.write("r/z", "");
  want.push_back(root + "/z");
  size_t most = 0;
  std::vector<std::string> seen;
  conf::WalkHooks h;
  h.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
    seen.emplace_back(e.path);
    most = std::max(most, openFds());
    return conf::WalkStep::Continue;
  };
  const size_t before = openFds();
  ASSERT_TRUE(conf::WalkTree(root, h));
  EXPECT_EQ(seen, want);
  EXPECT_LT(most, before + 80);
  EXPECT_EQ(openFds(), before);
  // Removal of the same tree, also bounded.
  ASSERT_TRUE(conf::RemoveTreeNoFollow(root));
  EXPECT_FALSE(fs::exists(root));
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  }
};

struct At {
  conf::UniqueFd parent;
  std::string name, clean;
  conf::TreeEntry e;
};
void entryAt(const std::string& p, At& at) {
  auto e = conf::OpenEntry(p, at.parent, at.name, at.clean);
  ASSERT_TRUE(e) << e.error().Text();
  at.e = *e;
}

TEST_F(OwnerTest, LinkItselfChangesTargetNever) {
  Tree t;
  for (const char* link : {"/c", "/d"}) {
    SCOPED_TRACE(link);
    At at;
    entryAt(t.home + link, at);
    ASSERT_TRUE(S_ISLNK(at.e.st.st_mode));
    ASSERT_TRUE(conf::ChownEntry(at.e, 1234, 5678));
    ASSERT_TRUE(conf::ChmodEntry(at.e, 0777));
    struct stat l {
    }, target{};
    ASSERT_EQ(lstat((t.home + link).c_str(), &l), 0);
    EXPECT_EQ(l.st_uid, 1234u);
    EXPECT_EQ(l.st_gid, 5678u);
    ASSERT_EQ(stat((t.home + link).c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, 0u);
    EXPECT_EQ(target.st_mode & 07777, std::string(link) == "/c" ? 0700u : 0600u);
  }
}

TEST_F(OwnerTest, FileSwappedForLinkAfterStatIsLeftAlone) {
  Tree t;
  At at;
  entryAt(t.home + "/a", at);
  fs::remove(t.home + "/a");
  fs::create_symlink(t.outside + "/secret", t.home + "/a");
  auto chowned = conf::ChownEntry(at.e, 1234, 1234);
  auto chmodded = conf::ChmodEntry(at.e, 0666);
  ASSERT_FALSE(chowned);
  ASSERT_FALSE(chmodded);
  EXPECT_EQ(chmodded.error().Text(), "chmod " + t.home + "/a: " + std::strerror(ELOOP));
  struct stat target {};
  ASSERT_EQ(stat((t.outside + "/secret").c_str(), &target), 0);
  EXPECT_EQ(target.st_uid, 0u);
  EXPECT_EQ(target.st_mode & 07777, 0600u);
  // A file replaced by another file: the new one is not the one whose
  // status was read. (The old one stays linked elsewhere, so its inode
  // number cannot come back.)
  At other;
  entryAt(t.home + "/b/x", other);
  fs::create_hard_link(t.home + "/b/x", t.tmp / "kept");
  t.tmp.write("home/b/x.new", "new", 0600);
  fs::rename(t.home + "/b/x.new", t.home + "/b/x");
  auto swapped = conf::ChmodEntry(other.e, 0666);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(conf::ErrnoOf(swapped.error()), ESTALE);
}

TEST_F(OwnerTest, OnlyWhatDiffersIsChanged) {
  Tree t;
  At at;
  entryAt(t.home + "/a", at);
  ASSERT_TRUE(conf::ChownEntry(at.e, 0, 0));
  ASSERT_TRUE(conf::ChmodEntry(at.e, 0600));
  struct stat st {};
  ASSERT_EQ(stat((t.home + "/a").c_str(), &st), 0);
  // Nothing differed, so the change time did not move either.
  EXPECT_EQ(st.st_ctim.tv_sec, at.e.st.st_ctim.tv_sec);
  EXPECT_EQ(st.st_ctim.tv_nsec, at.e.st.st_ctim.tv_nsec);
  ASSERT_TRUE(conf::ChmodEntry(at.e, 0660));
  ASSERT_EQ(stat((t.home + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// FixEntry: owner and mode only where they differ, the mode judged after
// the change of owner (which clears a set-uid bit); an entry that vanished
// or was swapped after its status was read is reported and left alone.
TEST_F(OwnerTest, FixEntryTable) {
  struct Case {
    const char* name;
    const char* entry;                      // below the home
    mode_t before;                          // its mode first (0: as made)
    std::function<void(const Tree&)> swap;  // between reading its status and FixEntry
    conf::FixResult want;
    std::string check;  // what must then have owner wantUid:wantGid and mode wantMode
    uid_t wantUid;
    gid_t wantGid;
    unsigned wantMode;
  };
  const std::string outsideSecret = "/../outside/secret";
  const Case cases[] = {
      {"set-uid file of another owner", "/a", 04755, nullptr, conf::FixResult::Done, "/a", 1234, 5678, 04755},
      {"directory", "/b", 0755, nullptr, conf::FixResult::Done, "/b", 1234, 5678, 02770},
      {"link: itself", "/c", 0, nullptr, conf::FixResult::Done, "/c", 1234, 5678, 0777},
      {"link: not its target", "/c", 0, nullptr, conf::FixResult::Done, "/../outside", 0, 0, 0700},
      {"vanished", "/a", 0, [](const Tree& t) { fs::remove(t.home + "/a"); }, conf::FixResult::Gone, "", 0, 0, 0},
      {"file swapped for a link", "/a", 0,
       [](const Tree& t) {
         fs::remove(t.home + "/a");
         fs::create_symlink(t.outside + "/secret", t.home + "/a");
       },
       conf::FixResult::Swapped, outsideSecret, 0, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    if (c.before != 0) {
      ASSERT_EQ(::chmod((t.home + c.entry).c_str(), c.before), 0);
    }
    At at;
    entryAt(t.home + c.entry, at);
    if (c.swap) c.swap(t);
    const uint32_t mode = S_ISDIR(at.e.st.st_mode) ? 02770 : 04755;
    auto r = conf::FixEntry(at.e, 1234, 5678, mode);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    if (c.want == conf::FixResult::Gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.home + c.entry)));
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::lstat((t.home + c.check).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.wantUid);
    EXPECT_EQ(st.st_gid, c.wantGid);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
  }
}

TEST(RemoveTree, LinksAreRemovedNotFollowed) {
  Tree t;
  ASSERT_TRUE(conf::RemoveTreeNoFollow(t.home));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.home)));
  EXPECT_EQ(testutil::ReadFile(t.outside + "/secret"), "s");
  EXPECT_TRUE(conf::RemoveTreeNoFollow(t.home)) << "a missing tree is no failure";
  // A path through a link is refused, and the link's target stays.
  fs::create_symlink(t.outside, t.tmp / "link");
  auto r = conf::RemoveTreeNoFollow(t.tmp / "link/secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(conf::ErrnoOf(r.error()), ENOTDIR);
  EXPECT_TRUE(fs::exists(t.outside + "/secret"));
}

TEST(MakeDirs, CreatesParentsButNeverThroughALink) {
  TempDir tmp("qvmk");
  ASSERT_TRUE(conf::MakeDirsNoFollow(tmp / "a/b/c", 0751));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  ASSERT_TRUE(conf::MakeDirsNoFollow(tmp / "a/b/c/", 0751)) << "an existing tree is fine";
  fs::create_directory(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", tmp / "a/l");
  auto r = conf::MakeDirsNoFollow(tmp / "a/l/new", 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + tmp.path() + "/a/l: " + std::strerror(ENOTDIR));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere/new"));
}

}  // namespace
