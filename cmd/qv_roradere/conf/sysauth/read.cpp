#include "cmd/qv_roradere/conf/sysauth/read.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include "cmd/qv_roradere/conf/sysauth/funcs_nixgroup.hpp"
#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "cmd/qv_roradere/conf/sysauth/local_file.hpp"
#include "cmd/qv_roradere/conf/sysauth/memory.hpp"
#include "cmd/qv_roradere/conf/sysauth/pool.hpp"
#include "cmd/qv_roradere/conf/sysauth/scan.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "cmd/qv_roradere/conf/text.hpp"
#include "multierr/multierr.hpp"

namespace conf {
namespace {

// Calls emit(half, line) for every line of `piece` (lines separated by
// "\n", no trailing one) in order; the first line that fails stops the
// piece with its error.
template <class Parser, class Emit>
errs::Status parsePiece(std::string_view piece, Parser parse, Emit emit) {
  size_t start = 0;
  for (;;) {
    size_t end = piece.find('\n', start);
    std::string_view line = piece.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto h = parse(line);
    if (!h) return std::unexpected(h.error());
    emit(std::move(*h), line);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

// The lines of `piece`: one more than its line feeds.
size_t countLines(std::string_view piece) { return CountByte(piece, '\n') + 1; }

template <class Half, class Parser>
errs::Result<std::vector<Half>> parseFile(std::string_view content, Parser parse) {
  if (content.empty()) return errs::Fail(errs::ErrEmptyFile);
  content = TrimSpace(content);
  std::vector<Half> out;
  out.reserve(countLines(content));
  auto st = parsePiece(content, parse, [&out](Half&& h, std::string_view) { out.push_back(std::move(h)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

errs::Result<std::vector<publicNixUser>> getPasswd(std::string_view content) {
  return parseFile<publicNixUser>(content, publicUserFromString);
}
errs::Result<std::vector<privateNixUser>> getShadow(std::string_view content) {
  return parseFile<privateNixUser>(content, privateUserFromString);
}
errs::Result<std::vector<publicNixGroup>> getGroup(std::string_view content) {
  return parseFile<publicNixGroup>(content, publicGroupFromString);
}
errs::Result<std::vector<privateNixGroup>> getGshadow(std::string_view content) {
  return parseFile<privateNixGroup>(content, privateGroupFromString);
}

namespace {

std::string_view keyOf(const NixUser& u) { return u.Public->Username; }
std::string_view keyOf(const NixGroup& g) { return g.Public->Groupname; }

// Enters every record of `list` in `table`; a name on a later line takes
// over the entry. Returns the records whose entry was taken over.
template <class Rec, class Map>
std::vector<Rec*> enterAll(const std::vector<Rec*>& list, Map& table) {
  table.reserve(list.size());
  std::vector<Rec*> earlier;
  for (Rec* r : list) {
    if (Rec* old = table.put(r)) earlier.push_back(old);
  }
  return earlier;
}

// After the private halves went to the records in the table: records of a
// repeated name take the halves of its last line, and records without a
// private half are left out of the list (and the table).
template <class Rec, class Map>
void finishJoin(std::vector<Rec*>& list, Map& table, const std::vector<Rec*>& earlier, logging::Logger* log,
                std::string_view what, std::string_view privFile) {
  for (Rec* r : earlier) {
    Rec* last = table.find(keyOf(*r));
    r->Public = last->Public;
    r->Private = last->Private;
  }
  size_t kept = 0;
  bool leftOut = false;
  for (Rec* r : list) {
    if (!r->Private) {
      if (log != nullptr) {
        (void)log->Warning("conf.getUsersGroups: {} '{}' has no {} line; left out.", what, keyOf(*r), privFile);
      }
      leftOut = true;
      continue;
    }
    list[kept++] = r;
  }
  list.resize(kept);
  if (leftOut) {
    table = Map();
    table.reserve(list.size());
    for (Rec* r : list) table.put(r);
  }
}

// Splits the lines of `content` into about `parts` pieces of whole lines,
// in order.
std::vector<std::string_view> splitPieces(std::string_view content, size_t parts) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t k = 1; k < parts; ++k) {
    size_t at = std::max(start, content.size() / parts * k);
    size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) break;
    out.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(content.substr(start));
  return out;
}

// One file being read: its pieces of whole lines and the outcome of each.
struct FileRead {
  std::vector<std::string_view> pieces;
  std::vector<errs::Status> status;

  FileRead(std::string_view content, size_t parts) {
    if (content.empty()) {
      status.emplace_back(errs::Fail(errs::ErrEmptyFile));
      return;
    }
    pieces = splitPieces(TrimSpace(content), parts);
    status.resize(pieces.size());
  }
  // The error of the file's first failing line.
  [[nodiscard]] std::optional<errs::Error> error() const {
    for (const auto& st : status) {
      if (!st) return st.error();
    }
    return std::nullopt;
  }
};

// The records made from each piece of a file, joined in file order.
template <class Rec>
std::vector<Rec*> joinPieces(std::vector<std::vector<Rec*>>& parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::vector<Rec*> out;
  out.reserve(n);
  for (auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    std::vector<Rec*>().swap(p);
  }
  return out;
}

// Below this many bytes of the four texts together, one thread reads them.
constexpr size_t kOneThreadBelow = 64 * 1024;

// Shadow lines are ordered by their piece (high bits) and their line in it.
constexpr unsigned kLineBits = 27;
constexpr uint32_t kMaxLinesPerPiece = (uint32_t{1} << kLineBits) - 1;

// The four texts being read (passwd, shadow, group, gshadow). The text of
// a private file whose owner is given here goes as soon as the file is
// parsed (the owner is the only one); its halves then get no text.
struct Contents {
  std::array<std::string_view, 4> text;
  std::array<std::shared_ptr<const void>, 4> transient;
};
struct Joined {
  SysAuth set;
  bool namesDistinct = false;  // no login name on more than one passwd line
};

// Reads the four contents into `s`. The passwd and shadow files, the large
// ones on a host with many users, are read in pieces by several threads;
// the group and gshadow files by one thread each. Round one makes the
// records from the passwd and group lines; then the name tables are built
// (and the gshadow halves go into the groups); then round two puts the
// shadow halves straight into the records of their names. No table of
// private halves is ever built.
//
// Without opts.link the set gets its lists and its name tables only: no id
// tables and no links between records. With `keepGroups`, only the groups
// of those names are made (every line is still checked), and the group
// table holds only them. Without opts.keepPrivateText the private halves
// get no text (see ReadOptions), and `in`'s transient texts go on the way.
errs::Result<Joined> readAndJoin(SysAuth s, Contents in, logging::Logger* log, ReadOptions opts,
                                 const NameSet* keepGroups = nullptr) {
  AuthStore& store = *s.store;
  const size_t threads = std::max<size_t>(1, std::min(defaultWorkers(), AuthStore::kLanes));
  const size_t parts = threads == 1 ? 1 : threads * 2;  // small pieces keep the threads evenly busy
  // A small set (a typical host's) is read faster than another thread wakes
  // up: the caller's thread reads all of its pieces, in the same pieces.
  const size_t total = in.text[0].size() + in.text[1].size() + in.text[2].size() + in.text[3].size();
  const size_t workers = total < kOneThreadBelow ? 1 : threads;
  FileRead passwd(in.text[0], parts);
  FileRead shadow(in.text[1], parts);
  FileRead group(in.text[2], 1);
  FileRead gshadow(in.text[3], 1);
  static_assert(AuthStore::kLanes * 2 < (size_t{1} << (32 - kLineBits)), "piece numbers must fit");

  // Round one: the group file first, as one task, then the passwd pieces.
  // Records come from the lane of the thread that makes them, into lists
  // sized by a count of the piece's lines.
  const bool allGroups = keepGroups == nullptr;
  std::vector<std::vector<NixUser*>> userParts(passwd.pieces.size());
  std::vector<std::vector<NixGroup*>> groupParts(group.pieces.size());
  ParallelForWorkers(
      group.pieces.size() + passwd.pieces.size(),
      [&](size_t t, size_t w) {
        if (t < group.pieces.size()) {
          auto& out = groupParts[t];
          if (allGroups) out.reserve(countLines(group.pieces[t]));
          group.status[t] = parsePiece(group.pieces[t], publicGroupFromString, [&](publicNixGroup&& h, auto) {
            if (!allGroups && !keepGroups->contains(h.Groupname)) return;
            NixGroup* g = store.newGroup(w);
            g->Public = std::move(h);
            out.push_back(g);
          });
          return;
        }
        t -= group.pieces.size();
        auto& out = userParts[t];
        out.reserve(countLines(passwd.pieces[t]));
        passwd.status[t] = parsePiece(passwd.pieces[t], publicUserFromString, [&](publicNixUser&& h, auto) {
          NixUser* u = store.newUser(w);
          u->Public = std::move(h);
          out.push_back(u);
        });
      },
      workers);
  const bool haveUsers = !passwd.error();
  const bool haveGroups = !group.error();

  UserMap users;
  GroupMap groups;
  std::vector<NixUser*> earlierUsers;
  std::vector<NixGroup*> earlierGroups;
  // The user table is built on one thread while the other builds the group
  // table and puts the gshadow halves into the groups.
  ParallelFor(
      2,
      [&](size_t i) {
        if (i == 0) {
          if (!haveUsers) return;
          s.Users = joinPieces(userParts);
          earlierUsers = enterAll(s.Users, users);
          return;
        }
        if (haveGroups) {
          s.Groups = joinPieces(groupParts);
          earlierGroups = enterAll(s.Groups, groups);
        }
        for (size_t t = 0; t < gshadow.pieces.size(); ++t) {
          gshadow.status[t] = parsePiece(gshadow.pieces[t], privateGroupFromString, [&](privateNixGroup&& h, auto) {
            if (!haveGroups) return;
            NixGroup* g = groups.find(h.Groupname);
            if (g == nullptr) return;
            if (!opts.keepPrivateText) h = privateNixGroup{};
            g->Private = std::move(h);  // a later line replaces
          });
        }
        in.transient[3].reset();
      },
      workers);

  // Round two. Pieces of the shadow file run at the same time, and a name
  // may be on lines of several pieces, where the last line must win. So a
  // line claims its user's table slot with its place in the file (piece,
  // then line in the piece): the first claim puts its half in at once; a
  // later line that outbids a claim is kept aside and put in after the
  // round, and a line outbid already is ignored.
  // Without records (their file failed) the lines are still checked.
  auto withText = [&opts](privateNixUser&& h) {
    if (!opts.keepPrivateText) h.Username = h.SaltedHash = h.reserved = {};
    return std::move(h);
  };
  std::vector<std::atomic<uint32_t>> claims(haveUsers ? users.slots() : 0);
  std::vector<std::vector<std::pair<std::string_view, uint32_t>>> aside(shadow.pieces.size());
  ParallelForWorkers(
      shadow.pieces.size(),
      [&](size_t t, size_t) {
        uint32_t number = static_cast<uint32_t>(t) << kLineBits;  // the piece's first line is number + 1
        bool tooMany = false;
        shadow.status[t] =
            parsePiece(shadow.pieces[t], privateUserFromString, [&](privateNixUser&& h, std::string_view line) {
              if ((number & kMaxLinesPerPiece) == kMaxLinesPerPiece) tooMany = true;  // no account file is that long
              if (tooMany || !haveUsers) return;
              const uint32_t mine = ++number;  // above 0, which is "no claim"
              const size_t slot = users.slotOf(h.Username);
              if (slot == UserMap::npos) return;
              uint32_t seen = claims[slot].load(std::memory_order_relaxed);
              do {
                if (seen > mine) return;  // a later line of this name claimed it already
              } while (!claims[slot].compare_exchange_weak(seen, mine, std::memory_order_relaxed));
              if (seen == 0) {
                users.at(slot)->Private = withText(std::move(h));
              } else {
                aside[t].emplace_back(line, mine);
              }
            });
        if (tooMany && shadow.status[t]) shadow.status[t] = errs::Fail("the shadow file has too many lines");
      },
      workers);
  for (const auto& lines : aside) {
    for (const auto& [line, number] : lines) {
      auto h = privateUserFromString(line);  // parsed fine once already
      const size_t slot = users.slotOf(h->Username);
      if (claims[slot].load(std::memory_order_relaxed) == number) users.at(slot)->Private = withText(std::move(*h));
    }
  }
  in.transient[1].reset();

  // Errors in file order: passwd, shadow, group, gshadow.
  auto agg = multierr::NewMultiError();
  bool failed = false;
  for (const auto& e : {passwd.error(), shadow.error(), group.error(), gshadow.error()}) {
    if (!e) continue;
    agg->AddError(*e);
    failed = true;
  }
  if (failed) return errs::Fail(multierr::AsError(agg));

  const bool namesDistinct = earlierUsers.empty();
  finishJoin(s.Groups, groups, earlierGroups, log, "Group", "gshadow");
  s.groupMap = std::move(groups);
  if (!opts.link) {
    for (NixGroup* g : s.Groups) {
      g->Public->group = g;
      g->Private->group = g;
    }
    finishJoin(s.Users, users, earlierUsers, log, "User", "shadow");
    s.userMap = std::move(users);
    for (NixUser* u : s.Users) {
      u->Public->user = u;
      u->Private->user = u;
    }
    return Joined{std::move(s), namesDistinct};
  }
  s.gidMap.emplace();
  s.gidMap->reserve(s.Groups.size());
  for (NixGroup* g : s.Groups) {
    g->Public->group = g;
    g->Private->group = g;
    s.gidMap->put(g);  // a later group with the same GID replaces
  }

  finishJoin(s.Users, users, earlierUsers, log, "User", "shadow");
  s.userMap = std::move(users);
  s.uidMap.emplace();
  s.uidMap->reserve(s.Users.size());
  for (NixUser* u : s.Users) {
    u->Public->user = u;
    u->Private->user = u;
    u->primaryGroup = s.gidMap->find(u->Public->GID);
    s.uidMap->put(u);
  }

  // Link every group with its users. Users are indexed by primary GID once,
  // instead of a scan of all users per group.
  std::vector<std::pair<uint64_t, NixUser*>> byGid;
  byGid.reserve(s.userMap->size());
  s.userMap->forEach([&byGid](NixUser* u) { byGid.emplace_back(u->Public->GID, u); });
  std::sort(byGid.begin(), byGid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NixUser*> primary;
  for (NixGroup* g : s.Groups) {
    uint64_t gid = g->Public->GID;
    auto lo = std::lower_bound(byGid.begin(), byGid.end(), gid, [](const auto& e, uint64_t v) { return e.first < v; });
    primary.clear();
    for (auto it = lo; it != byGid.end() && it->first == gid; ++it) primary.push_back(it->second);
    associateWith(*g, *s.userMap, primary);
  }
  return Joined{std::move(s), namesDistinct};
}

}  // namespace

errs::Result<SysAuth> getUsersGroups(std::string_view passwd, std::string_view shadow, std::string_view group,
                                     std::string_view gshadow, logging::Logger* log) {
  // The records view the contents, so the set keeps its own copy.
  SysAuth s;
  Contents in;
  const std::array<std::string_view, 4> given = {passwd, shadow, group, gshadow};
  for (size_t i = 0; i < 4; ++i) in.text[i] = s.store->keep(std::string(given[i]));
  auto r = readAndJoin(std::move(s), in, log, ReadOptions{});
  if (!r) return std::unexpected(r.error());
  return std::move(r->set);
}

namespace {

errs::Result<Joined> readLocal(const AuthPaths& p, logging::Logger* log, ReadOptions opts, const NameSet* keepGroups) {
  SysAuth s;
  Contents in;
  std::array<LocalFile, 4> files;
  const std::array<const std::string*, 4> names = {&p.passwd, &p.shadow, &p.group, &p.gshadow};
  for (size_t i = 0; i < 4; ++i) {
    auto f = getLocalFile(*names[i]);
    if (!f) return std::unexpected(f.error());
    files[i] = std::move(*f);
    in.text[i] = files[i].content;
  }
  // The set keeps the text its records view. The text of the private files
  // goes once parsed when the caller does not want it: the memory is used
  // again for what comes after.
  for (size_t i = 0; i < 4; ++i) {
    const bool isPrivate = i == 1 || i == 3;
    if (isPrivate && !opts.keepPrivateText) {
      in.transient[i] = std::move(files[i].owner);
    } else {
      s.store->hold(std::move(files[i].owner));
    }
  }
  auto r = readAndJoin(std::move(s), std::move(in), log, opts, keepGroups);
  if (!r) return r;
  r->set.PasswdUpdated = files[0].modified;
  r->set.ShadowUpdated = files[1].modified;
  r->set.GroupUpdated = files[2].modified;
  r->set.GshadowUpdated = files[3].modified;
  if (opts.untilExit) LeaveToExit(r->set.store);
  return r;
}

}  // namespace

errs::Result<SysAuth> getLocalSysAuth(const AuthPaths& p, logging::Logger* log, ReadOptions opts) {
  auto r = readLocal(p, log, opts, nullptr);
  if (!r) return std::unexpected(r.error());
  return std::move(r->set);
}

errs::Result<SysAuth> exportLocked(const Config& c, bool filtered, const AuthPaths& p, ReadOptions opts) {
  // A narrowed set without links is for printing or encoding, so the
  // groups that are left out are not even made.
  std::optional<NameSet> keep;
  if (filtered && !opts.link) keep = backupGroupNames(c);
  auto r = readLocal(p, c.log, opts, keep ? &*keep : nullptr);
  if (!r) return std::unexpected(r.error());
  if (filtered) narrow(r->set, c, SelectionHints{.namesDistinct = r->namesDistinct});
  return std::move(r->set);
}

errs::Result<SysAuth> Export(const Config& c, bool filtered, const AuthPaths& p, ReadOptions opts) {
  LockFile lk(p.lock);
  if (auto st = lk.lock(); !st) return std::unexpected(st.error());
  auto s = exportLocked(c, filtered, p, opts);
  if (auto st = lk.unlock(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace conf
