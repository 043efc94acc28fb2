// The only calls from the peer code into the account database.
#include "cmd/qv_roradere/conf/remote/decode.hpp"

#include <algorithm>
#include <span>
#include <thread>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"

namespace conf {
namespace {

// A record nested as deeply as the reader allows within the whole
// document: the whole document and its list are two levels above it. A
// record with more openers than that (counted in strings too) goes to the
// reader whole.
bool shallowEnough(std::string_view rec) {
  size_t openers = 0;
  for (char c : rec) openers += static_cast<size_t>(c == '{' || c == '[');
  return openers + 2 <= maxNesting;
}

// One worker's part: a run of user records and a run of group records,
// decoded into a set of its own.
struct Part {
  std::span<const std::string_view> users;
  std::span<const std::string_view> groups;
  SysAuth set;
  bool ok = false;
};

void decodePart(Part& p) {
  for (std::string_view rec : p.users) {
    if (!shallowEnough(rec)) return;
    auto u = DecodeUser(rec, *p.set.store);
    if (!u) return;
    p.set.Users.push_back(*u);
  }
  for (std::string_view rec : p.groups) {
    if (!shallowEnough(rec)) return;
    auto g = DecodeGroup(rec, *p.set.store);
    if (!g) return;
    p.set.Groups.push_back(*g);
  }
  p.ok = true;
}

// The records of `l` decoded on about as many threads as there are cores;
// none when any record does not decode.
std::optional<SysAuth> decodeRecords(const ExportLayout& l) {
  const size_t records = l.users.size() + l.groups.size();
  size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  workers = std::min(workers, std::max<size_t>(records / 1024, 1));  // small sets: no threads
  std::vector<Part> parts(workers);
  for (size_t w = 0; w < workers; ++w) {
    auto part = [&](const std::vector<std::string_view>& v) {
      const size_t from = v.size() * w / workers;
      const size_t to = v.size() * (w + 1) / workers;
      return std::span<const std::string_view>(v.data() + from, to - from);
    };
    parts[w].users = part(l.users);
    parts[w].groups = part(l.groups);
  }
  std::vector<std::thread> threads;
  try {
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(decodePart, std::ref(parts[w]));
  } catch (const std::system_error&) {
    // Fewer threads: the rest is decoded here.
    for (size_t w = threads.size() + 1; w < workers; ++w) decodePart(parts[w]);
  }
  decodePart(parts[0]);
  for (std::thread& t : threads) t.join();

  SysAuth s;
  s.Users.reserve(l.users.size());
  s.Groups.reserve(l.groups.size());
  for (Part& p : parts) {
    if (!p.ok) return std::nullopt;
    s.Share(p.set);
    s.Users.insert(s.Users.end(), p.set.Users.begin(), p.set.Users.end());
    s.Groups.insert(s.Groups.end(), p.set.Groups.begin(), p.set.Groups.end());
  }
  return s;
}

}  // namespace

errs::Result<SysAuth> decodeExport(std::string_view doc) {
  if (auto l = exportLayout(doc)) {
    if (auto s = decodeRecords(*l)) {
      OptInstant* times[] = {&s->PasswdUpdated, &s->ShadowUpdated, &s->GroupUpdated, &s->GshadowUpdated};
      bool ok = true;
      for (size_t i = 0; i < 4 && ok; ++i) {
        if (!l->times[i]) continue;  // null: absent
        auto t = ParseRFC3339(*l->times[i]);
        if (t) *times[i] = *t;
        ok = t.has_value();
      }
      if (ok) return std::move(*s);
    }
  }
  return DecodeSysAuth(doc);
}

errs::Result<SysAuth> joinAccountFiles(const std::array<AccountFile, 4>& f, logging::Logger* log) {
  auto s = getUsersGroups(f[0].content, f[1].content, f[2].content, f[3].content, log);
  if (!s) return s;
  s->PasswdUpdated = LocalInstant(f[0].mtime);
  s->ShadowUpdated = LocalInstant(f[1].mtime);
  s->GroupUpdated = LocalInstant(f[2].mtime);
  s->GshadowUpdated = LocalInstant(f[3].mtime);
  return s;
}

}  // namespace conf
