/*
 * Decodes the export JSON straight from nlohmann's SAX events into a SysAuth, a NixUser or a
 * NixGroup, with no DOM in between. The Decoder keeps a stack of Frames, each holding a Target
 * variant that names the object or list being filled. A key event looks up the folded key in kKeys
 * and records it as pending only if the frame's target knows it. The next value event finds the
 * matching field through the per-kind overloads and clears the pending flag. Values of unknown
 * keys are consumed by a Skipped frame that counts nesting, and the first fault is kept with its
 * path and stops the parse.
 */
#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"

namespace conf {
namespace {

// The keys of the document (and Unknown for any other).
enum class Field {
  // Unknown also stands for a key that the current target does not know, so its value is skipped
  // rather than refused.
  Unknown,
  Users,
  Groups,
  PasswdUpdated,
  ShadowUpdated,
  GroupUpdated,
  GshadowUpdated,
  Public,
  Private,
  Username,
  Groupname,
  SaltedHash,
  UID,
  GID,
  GECOS,
  HomeDir,
  Shell,
  LastChange,
  Minimum,
  Maximum,
  Warning,
  GracePeriod,
  Expiration,
  Members,
  Admins
};

// Each key folded, as written, and the value it wants (for errors).
struct KeyName {
  // folded is compared with foldKey's output, name is spelled out in error paths, and wanted fills
  // the "in place of ..." part of type errors.
  std::string_view folded;
  Field f;
  std::string_view name;
  std::string_view wanted;
};
constexpr std::string_view kRecords = "a list of records", kHalf = "a record half", kString = "a string",
                           kId = "an unsigned integer id", kTime = "an RFC 3339 time",
                           kDuration = "an integer count of nanoseconds", kNames = "a list of names";
// key() searches this table linearly, and an entry counts only if the current target knows its
// field. For example, "uid" inside a private user half becomes Unknown and its value is ignored.
constexpr KeyName kKeys[] = {
    {"users", Field::Users, "Users", kRecords},
    {"groups", Field::Groups, "Groups", kRecords},
    {"passwdupdated", Field::PasswdUpdated, "PasswdUpdated", kTime},
    {"shadowupdated", Field::ShadowUpdated, "ShadowUpdated", kTime},
    {"groupupdated", Field::GroupUpdated, "GroupUpdated", kTime},
    {"gshadowupdated", Field::GshadowUpdated, "GshadowUpdated", kTime},
    {"public", Field::Public, "Public", kHalf},
    {"private", Field::Private, "Private", kHalf},
    {"username", Field::Username, "Username", kString},
    {"groupname", Field::Groupname, "Groupname", kString},
    {"saltedhash", Field::SaltedHash, "SaltedHash", kString},
    {"uid", Field::UID, "UID", kId},
    {"gid", Field::GID, "GID", kId},
    {"gecos", Field::GECOS, "GECOS", kString},
    {"homedir", Field::HomeDir, "HomeDir", kString},
    {"shell", Field::Shell, "Shell", kString},
    {"lastchange", Field::LastChange, "LastChange", kTime},
    {"minimum", Field::Minimum, "Minimum", kDuration},
    {"maximum", Field::Maximum, "Maximum", kDuration},
    {"warning", Field::Warning, "Warning", kDuration},
    {"graceperiod", Field::GracePeriod, "GracePeriod", kDuration},
    {"expiration", Field::Expiration, "Expiration", kTime},
    {"members", Field::Members, "Members", kNames},
    {"admins", Field::Admins, "Admins", kNames},
};

const KeyName* keyOf(Field f) {
  for (const auto& k : kKeys) {
    if (k.f == f) return &k;
  }
  return nullptr;
}
// Both fall back when a field has no entry (Unknown): the name becomes "?" and the wanted text
// becomes "a string".
std::string_view fieldName(Field f) { return keyOf(f) != nullptr ? keyOf(f)->name : "?"; }
std::string wanted(Field f) { return std::string(keyOf(f) != nullptr ? keyOf(f)->wanted : kString); }

// Keys compare without regard to case: ASCII letters, and the two non-ASCII
// letters that fold to ASCII ones (long s, Kelvin sign).
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What an open object or array of the document fills: the set, one of its
// lists, a record, a half, a name list, or nothing (the value of an
// unknown key, skipped).
struct Skipped {};
using UserList = std::vector<NixUser*>;
using GroupList = std::vector<NixGroup*>;
using NameList = std::vector<std::string_view>;
using Target = std::variant<SysAuth*, UserList*, GroupList*, NixUser*, NixGroup*, publicNixUser*, privateNixUser*,
                            publicNixGroup*, privateNixGroup*, NameList*, Skipped>;

// Whether an object filling a target knows the key.
bool knows(SysAuth*, Field f) {
  // Each overload lists exactly the keys for which its target type has a field.
  return f == Field::Users || f == Field::Groups || f == Field::PasswdUpdated || f == Field::ShadowUpdated ||
         f == Field::GroupUpdated || f == Field::GshadowUpdated;
}
bool knows(NixUser*, Field f) { return f == Field::Public || f == Field::Private; }
bool knows(NixGroup*, Field f) { return f == Field::Public || f == Field::Private; }
bool knows(publicNixUser*, Field f) {
  return f == Field::Username || f == Field::SaltedHash || f == Field::UID || f == Field::GID || f == Field::GECOS ||
         f == Field::HomeDir || f == Field::Shell;
}
bool knows(privateNixUser*, Field f) {
  return f == Field::Username || f == Field::SaltedHash || f == Field::LastChange || f == Field::Minimum ||
         f == Field::Maximum || f == Field::Warning || f == Field::GracePeriod || f == Field::Expiration;
}
bool knows(publicNixGroup*, Field f) {
  return f == Field::Groupname || f == Field::SaltedHash || f == Field::GID || f == Field::Members;
}
bool knows(privateNixGroup*, Field f) {
  return f == Field::Groupname || f == Field::SaltedHash || f == Field::Admins || f == Field::Members;
}
// Lists and Skipped frames know no key, so any key read there is treated as unknown.
template <class T>
bool knows(T, Field) {
  return false;
}

// One open array or object. pending and havePending carry a key from key() to the value event that
// follows; pending keeps the last key even after havePending is cleared.
struct Frame {
  Target target;
  Field pending = Field::Unknown;
  bool havePending = false;  // a key was read and its value not yet
  size_t count = 0;          // elements seen (lists); depth (Skipped)

  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(target);
  }
  // Name lists count as lists too, so an array directly inside one is refused as nested.
  [[nodiscard]] bool isList() const { return is<UserList*>() || is<GroupList*>() || is<NameList*>(); }
};

// The fields of each kind of value that a target has, by key: null where it
// has none. One overload set per kind, with a template for the targets
// that have no such field.
std::string_view* stringOf(publicNixUser* p, Field k) {
  if (k == Field::Username) return &p->Username;
  if (k == Field::SaltedHash) return &p->SaltedHash;
  if (k == Field::GECOS) return &p->GECOS;
  if (k == Field::HomeDir) return &p->HomeDir;
  if (k == Field::Shell) return &p->Shell;
  return nullptr;
}
std::string_view* stringOf(privateNixUser* p, Field k) {
  if (k == Field::Username) return &p->Username;
  return k == Field::SaltedHash ? &p->SaltedHash : nullptr;
}
std::string_view* stringOf(publicNixGroup* p, Field k) {
  if (k == Field::Groupname) return &p->Groupname;
  return k == Field::SaltedHash ? &p->SaltedHash : nullptr;
}
std::string_view* stringOf(privateNixGroup* p, Field k) {
  if (k == Field::Groupname) return &p->Groupname;
  return k == Field::SaltedHash ? &p->SaltedHash : nullptr;
}
template <class T>
std::string_view* stringOf(T, Field) {
  return nullptr;
}

// The set's file times and a user's dates; all may be absent.
OptInstant* instantOf(SysAuth* s, Field k) {
  if (k == Field::PasswdUpdated) return &s->PasswdUpdated;
  if (k == Field::ShadowUpdated) return &s->ShadowUpdated;
  if (k == Field::GroupUpdated) return &s->GroupUpdated;
  return k == Field::GshadowUpdated ? &s->GshadowUpdated : nullptr;
}
OptInstant* instantOf(privateNixUser* p, Field k) {
  if (k == Field::LastChange) return &p->LastChange;
  return k == Field::Expiration ? &p->Expiration : nullptr;
}
template <class T>
OptInstant* instantOf(T, Field) {
  return nullptr;
}

OptDuration* durationOf(privateNixUser* p, Field k) {
  if (k == Field::Minimum) return &p->Minimum;
  if (k == Field::Maximum) return &p->Maximum;
  if (k == Field::Warning) return &p->Warning;
  return k == Field::GracePeriod ? &p->GracePeriod : nullptr;
}
template <class T>
OptDuration* durationOf(T, Field) {
  return nullptr;
}

Names* listOf(publicNixGroup* p, Field k) { return k == Field::Members ? &p->Members : nullptr; }
Names* listOf(privateNixGroup* p, Field k) {
  if (k == Field::Members) return &p->Members;
  return k == Field::Admins ? &p->Admins : nullptr;
}
template <class T>
Names* listOf(T, Field) {
  return nullptr;
}

uint64_t* idOf(publicNixUser* p, Field k) {
  if (k == Field::UID) return &p->UID;
  return k == Field::GID ? &p->GID : nullptr;
}
uint64_t* idOf(publicNixGroup* p, Field k) { return k == Field::GID ? &p->GID : nullptr; }
template <class T>
uint64_t* idOf(T, Field) {
  return nullptr;
}

template <class H>
Target present(std::optional<H>& h) {
  // Creates the half only when it is absent, so a repeated "Public" or "Private" key fills the
  // same half again instead of replacing it.
  if (!h) h.emplace();
  return Target(&*h);
}
// The half of a record that a key opens.
std::optional<Target> halfOf(NixUser* u, Field k) {
  if (k == Field::Public) return present(u->Public);
  if (k == Field::Private) return present(u->Private);
  return std::nullopt;
}
std::optional<Target> halfOf(NixGroup* g, Field k) {
  if (k == Field::Public) return present(g->Public);
  if (k == Field::Private) return present(g->Private);
  return std::nullopt;
}
template <class T>
std::optional<Target> halfOf(T, Field) {
  return std::nullopt;
}

// The same for the pending key of a frame.
std::string_view* stringField(Frame& f) {
  // std::visit dispatches on the target's actual type; the template overloads return null, so a
  // null result means this target has no such field for the pending key.
  return std::visit([k = f.pending](auto t) { return stringOf(t, k); }, f.target);
}
OptInstant* instantField(Frame& f) {
  return std::visit([k = f.pending](auto t) { return instantOf(t, k); }, f.target);
}
OptDuration* durationField(Frame& f) {
  // Unlike its siblings, this checks havePending itself, because the number handlers call it
  // before any other check and pending still holds a key whose value was already read.
  if (!f.havePending) return nullptr;
  return std::visit([k = f.pending](auto t) { return durationOf(t, k); }, f.target);
}
Names* listField(Frame& f) {
  return std::visit([k = f.pending](auto t) { return listOf(t, k); }, f.target);
}
uint64_t* idField(Frame& f) {
  return std::visit([k = f.pending](auto t) { return idOf(t, k); }, f.target);
}
std::optional<Target> halfField(Frame& f) {
  return std::visit([k = f.pending](auto t) { return halfOf(t, k); }, f.target);
}

// Fills a SysAuth, a NixUser or a NixGroup from the parser's events,
// checking the shape as it goes.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // root_ is what the outermost object fills; store_ receives a new record for every element of a
  // user or group list and keeps all decoded text.
  Decoder(Target root, AuthStore& store) : root_(root), store_(store) {}

  const std::string& error() const { return err_; }

  bool null() override {
    // A null before any object means the top level of the document is not an object.
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) return true;
    Frame& f = frames_.back();
    // In a name list, a null adds an empty name and counts as one element.
    if (auto* const* names = std::get_if<NameList*>(&f.target)) {
      (*names)->emplace_back();
      ++f.count;
      return true;
    }
    if (f.is<UserList*>() || f.is<GroupList*>()) return fail("null in place of a record");
    if (!f.havePending) return fail("unexpected null");
    f.havePending = false;
    // The null value of an unknown key is simply dropped.
    if (f.pending == Field::Unknown) return true;
    setNull(f);
    return true;
  }

  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_float(double, const std::string&) override { return scalar("a non-integer number"); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool number_integer(int64_t v) override {
    // Only negative integers (and -0) arrive here.
    if (frames_.empty() || skipping()) return scalar("a negative number");
    // Durations are signed counts of nanoseconds, so only a pending duration field accepts a
    // negative value; elsewhere scalar() decides between skipping and refusing.
    if (OptDuration* d = durationField(frames_.back())) {
      if (v == NoDuration::absent()) return fail("duration out of range");  // the one value kept for "absent"
      return setDuration(*d, v);
    }
    return scalar("a negative number");
  }

  bool number_unsigned(uint64_t v) override {
    if (frames_.empty() || skipping()) return scalar("a number");
    Frame& f = frames_.back();
    if (OptDuration* d = durationField(f)) {
      // The signed duration cannot hold values above INT64_MAX, so for example 9223372036854775808
      // is refused.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("duration out of range");
      return setDuration(*d, static_cast<int64_t>(v));
    }
    // Apart from durations, an unsigned number is accepted only as an id of a public half, and an
    // id takes the full 64-bit range.
    if (!f.havePending || f.pending == Field::Unknown) return scalar("a number");
    if (uint64_t* id = idField(f)) {
      *id = v;
      f.havePending = false;
      return true;
    }
    return scalar("a number");
  }

  bool string(string_t& v) override {
    if (frames_.empty() || skipping()) return scalar("a string");
    Frame& f = frames_.back();
    if (auto* const* names = std::get_if<NameList*>(&f.target)) {
      (*names)->push_back(store_.save(v));
      ++f.count;
      return true;
    }
    if (!f.havePending) return fail("unexpected string");
    if (f.pending == Field::Unknown) {
      f.havePending = false;
      return true;
    }
    // Text fields are tried before times. A time is a string parsed as RFC 3339, and its parse
    // error becomes the fault text.
    if (std::string_view* t = stringField(f)) {
      *t = store_.save(v);
      f.havePending = false;
      return true;
    }
    if (OptInstant* t = instantField(f)) {
      auto i = ParseRFC3339(v);
      if (!i) return fail(i.error().Text());
      *t = *i;
      f.havePending = false;
      return true;
    }
    // For example, "UID":"5" in the first user gives "Users[0].Public.UID: a string in place of an
    // unsigned integer id".
    return fail("a string in place of " + wanted(f.pending));
  }

  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    if (frames_.empty()) {
      // The first object opens the root frame. Once the root has closed, a second top-level object
      // is refused.
      if (done_) return fail("more than one document");
      frames_.push_back(Frame{root_});
      return true;
    }
    // Inside a skipped value, an object only raises the nesting depth.
    if (skipping()) {
      ++frames_.back().count;
      return true;
    }
    Frame& f = frames_.back();
    if (auto* const* list = std::get_if<UserList*>(&f.target)) {
      // Each object in Users or Groups gets a new record from the store, appended before its
      // fields are read. count then becomes its 1-based position for path().
      NixUser* u = (*list)->emplace_back(store_.newUser());
      ++f.count;
      frames_.push_back(Frame{u});
      return true;
    }
    if (auto* const* list = std::get_if<GroupList*>(&f.target)) {
      NixGroup* g = (*list)->emplace_back(store_.newGroup());
      ++f.count;
      frames_.push_back(Frame{g});
      return true;
    }
    if (!f.havePending) return fail("unexpected object");
    f.havePending = false;
    // An object under an unknown key is skipped down to its end.
    if (f.pending == Field::Unknown) return startSkip();
    if (std::optional<Target> half = halfField(f)) {
      frames_.push_back(Frame{*half});
      return true;
    }
    return fail("an object in place of " + wanted(f.pending));
  }

  bool key(string_t& k) override {
    // Keys inside a skipped value are ignored. The stack is never empty here because a key always
    // follows start_object.
    if (skipping()) return true;
    Frame& f = frames_.back();
    std::string folded = foldKey(k);
    // Resetting pending first means that a key the target does not know leaves Unknown, so its
    // value is skipped whatever its shape.
    f.pending = Field::Unknown;
    for (const auto& known : kKeys) {
      if (known.folded == folded && std::visit([&](auto t) { return knows(t, known.f); }, f.target)) {
        f.pending = known.f;
        break;
      }
    }
    f.havePending = true;
    return true;
  }

  bool end_object() override {
    // depth_ falls on every close, matching the increment in deeper().
    --depth_;
    return end();
  }

  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) {
      ++frames_.back().count;
      return true;
    }
    Frame& f = frames_.back();
    // An array directly inside a list is refused, for example Users:[[...]] or Members:[[...]].
    if (f.isList()) return fail("nested array");
    if (!f.havePending) return fail("unexpected array");
    f.havePending = false;
    if (f.pending == Field::Unknown) return startSkip();
    // Users and Groups are cleared before filling, so a repeated key replaces the list, whereas
    // halves merge.
    if (auto* const* s = std::get_if<SysAuth*>(&f.target)) {
      if (f.pending == Field::Users) {
        (*s)->Users.clear();
        frames_.push_back(Frame{&(*s)->Users});
        return true;
      }
      if (f.pending == Field::Groups) {
        (*s)->Groups.clear();
        frames_.push_back(Frame{&(*s)->Groups});
        return true;
      }
    }
    if (Names* list = listField(f)) {
      // emplace replaces any earlier Members or Admins list with an empty one, so a repeated key
      // replaces it as well.
      frames_.push_back(Frame{&list->emplace()});
      return true;
    }
    return fail("an array in place of " + wanted(f.pending));
  }

  bool end_array() override {
    --depth_;
    return end();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An earlier fault of the decoder is kept; the parser's message is used only when none was
    // recorded.
    if (err_.empty()) err_ = ex.what();
    return false;
  }

 private:
  // Counts one more open array or object; beyond the limit the document is
  // refused, also inside a skipped value.
  bool deeper() {
    // The limit counts every open array and object, including those inside skipped values, so deep
    // unknown values are refused too.
    if (++depth_ > maxNesting) return fail(ErrNestingTooDeep.Text());
    return true;
  }

  bool skipping() const { return !frames_.empty() && frames_.back().is<Skipped>(); }

  // The value of an unknown key: everything down to its end is ignored
  // (count is the depth of nesting within it).
  bool startSkip() {
    frames_.push_back(Frame{Skipped{}});
    frames_.back().count = 1;
    return true;
  }

  bool end() {
    if (frames_.empty()) return fail("unbalanced document");
    Frame& f = frames_.back();
    // A skipped value pops only when its outermost array or object ends. For {"x":{"a":[1]}}, the
    // Skipped frame starts at 1, rises to 2 at '[', and pops at the '}' that brings it back to 0.
    if (f.is<Skipped>() && --f.count > 0) return true;
    frames_.pop_back();
    // done_ records that the root object has closed, so a later top-level object can be refused.
    if (frames_.empty()) done_ = true;
    return true;
  }

  bool scalar(const char* what) {
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) return true;
    Frame& f = frames_.back();
    // A boolean, a non-integer number or an unplaced number is accepted only as the value of an
    // unknown key; otherwise the message names what that place wanted.
    if (f.havePending && f.pending == Field::Unknown) {
      f.havePending = false;
      return true;
    }
    if (f.havePending) return fail(std::string(what) + " in place of " + wanted(f.pending));
    if (f.is<NameList*>()) return fail(std::string(what) + " in place of a name");
    if (f.is<UserList*>() || f.is<GroupList*>()) return fail(std::string(what) + " in place of a record");
    return fail(std::string("unexpected ") + what);
  }

  bool setDuration(OptDuration& d, int64_t v) {
    d = v;
    frames_.back().havePending = false;
    return true;
  }

  // A null value: absent where the field may be absent (halves, lists,
  // ageing fields, times), the empty or zero value elsewhere.
  static void setNull(Frame& f) {
    // Text fields become empty and ids zero, while optional fields (durations, name lists, times)
    // become absent. A null Users or Groups clears the list, and a null half is removed.
    if (std::string_view* t = stringField(f)) {
      *t = {};
    } else if (OptDuration* d = durationField(f)) {
      d->reset();
    } else if (Names* l = listField(f)) {
      l->reset();
    } else if (OptInstant* i = instantField(f)) {
      i->reset();
    } else if (uint64_t* id = idField(f)) {
      *id = 0;
    } else if (auto* const* s = std::get_if<SysAuth*>(&f.target)) {
      if (f.pending == Field::Users) (*s)->Users.clear();
      if (f.pending == Field::Groups) (*s)->Groups.clear();
    } else if (auto* const* u = std::get_if<NixUser*>(&f.target)) {
      if (f.pending == Field::Public) (*u)->Public.reset();
      if (f.pending == Field::Private) (*u)->Private.reset();
    } else if (auto* const* g = std::get_if<NixGroup*>(&f.target)) {
      if (f.pending == Field::Public) (*g)->Public.reset();
      if (f.pending == Field::Private) (*g)->Private.reset();
    }
  }

  // Builds the place of a fault from the frame stack: list frames add [index] and object frames
  // add their pending key. For example, frames SysAuth(Users), UserList(count 4), NixUser(Private)
  // and privateNixUser(Minimum pending) give "Users[3].Private.Minimum".
  std::string path() const {
    std::string out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.isList()) {
        // Inside an element the count includes it; at the list itself the
        // failing element is the next one.
        bool inside = i + 1 < frames_.size();
        out += fmt::format("[{}]", inside && f.count > 0 ? f.count - 1 : f.count);
        continue;
      }
      if (f.havePending || i + 1 < frames_.size()) {
        // A skipped value has no name of ours; the path ends at its owner.
        if (f.is<Skipped>() || f.pending == Field::Unknown) break;
        if (!out.empty()) out.push_back('.');
        out.append(fieldName(f.pending));
      }
    }
    return out;
  }

  bool fail(std::string what) {
    // Only the first fault is recorded; later calls just return false again.
    if (err_.empty()) {
      std::string at = path();
      err_ = at.empty() ? what : at + ": " + what;
    }
    return false;
  }

  Target root_;
  AuthStore& store_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;  // arrays and objects open
  // Set when the root object closes; checked when another top-level object starts.
  bool done_ = false;
  std::string err_;
};

errs::Status decode(std::string_view text, Target root, AuthStore& store) {
  Decoder d(root, store);
  bool ok = false;
  try {
    // sax_parse returns false when any handler refuses. Any exception thrown during the parse is
    // caught below and returned as an error.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &d);
  } catch (const std::exception& e) {
    return errs::Fail(std::string("decoding export: ") + e.what());
  }
  // When false came back with no recorded message, the text "invalid document" is used.
  if (!ok) return errs::Fail("decoding export: " + (d.error().empty() ? std::string("invalid document") : d.error()));
  return {};
}

}  // namespace

errs::Result<SysAuth> DecodeSysAuth(std::string_view text) {
  SysAuth s;
  // The decoded text is kept in the set's own store, so the views in s refer to it.
  if (auto st = decode(text, Target(&s), *s.store); !st) return std::unexpected(st.error());
  return s;
}

errs::Result<NixUser*> DecodeUser(std::string_view text, AuthStore& store) {
  // The record is taken from the store before parsing, and a failed decode returns only the error.
  NixUser* u = store.newUser();
  if (auto st = decode(text, Target(u), store); !st) return std::unexpected(st.error());
  return u;
}

errs::Result<NixGroup*> DecodeGroup(std::string_view text, AuthStore& store) {
  NixGroup* g = store.newGroup();
  if (auto st = decode(text, Target(g), store); !st) return std::unexpected(st.error());
  return g;
}

}  // namespace conf
