// XML reader of the configuration: root element "roradere", scalar fields as
// attributes, records as child elements, lists as wrapper elements. Names
// match exactly; unknown attributes and elements are ignored. A wrapper
// without entries leaves its list absent.
#include <pugixml.hpp>

#include <cstring>
#include <limits>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "cmd/qv_roradere/conf/text.hpp"
#include "pwgenerator/pwgenerator.hpp"

namespace conf {
namespace {

// Compares element names byte for byte, so "Groups" and "groups" are different elements.
bool nameIs(const pugi::xml_node& n, const char* name) { return std::strcmp(n.name(), name) == 0; }

errs::Error attrErr(const pugi::xml_attribute& a, const pugi::xml_node& n, std::string_view what) {
  // The message quotes the raw attribute value, untrimmed, so the reader sees exactly what was
  // written.
  return errs::Error("xml: attribute '" + std::string(a.name()) + "' of <" + n.name() + ">: " + std::string(what) +
                     " '" + a.value() + "'");
}

// The character data directly inside `n`, CDATA included, as written.
std::string textOf(const pugi::xml_node& n) {
  std::string out;
  // Only text and CDATA children count; text inside nested elements and comments is skipped, and
  // nothing is trimmed or unescaped beyond what pugixml already decoded.
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

errs::Result<bool> attrBool(const pugi::xml_attribute& a, const pugi::xml_node& n) {
  // Surrounding white space is dropped first, so " true " is accepted but "yes" or "TrUe" fail.
  std::string_view v = TrimSpace(a.value());
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return errs::Fail(attrErr(a, n, "invalid boolean"));
}

errs::Result<uint64_t> attrUint(const pugi::xml_attribute& a, const pugi::xml_node& n, uint64_t max) {
  std::string_view v = TrimSpace(a.value());
  if (v.empty()) return errs::Fail(attrErr(a, n, "invalid integer"));
  uint64_t u = 0;
  // Only decimal digits are accepted: no sign, no octal prefix such as "0o660", no underscores.
  for (char ch : v) {
    if (ch < '0' || ch > '9') return errs::Fail(attrErr(a, n, "invalid integer"));
    unsigned d = static_cast<unsigned>(ch - '0');
    // Checks before multiplying, so u*10+d never passes max. With max 65535 for a port, "65535"
    // ends with u 6553 and d 5, where (65535-5)/10 is 6553 and passes; "65536" gives (65535-6)/10
    // = 6552 < 6553 and fails.
    if (u > (max - d) / 10) return errs::Fail(attrErr(a, n, "integer out of range"));
    u = u * 10 + d;
  }
  return u;
}

errs::Result<int64_t> attrInt64(const pugi::xml_attribute& a, const pugi::xml_node& n) {
  std::string_view v = TrimSpace(a.value());
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return errs::Fail(attrErr(a, n, "invalid integer"));
  // A negative value may reach one past the positive limit, so "-9223372036854775808" fits while
  // the same digits without the sign are out of range.
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t u = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return errs::Fail(attrErr(a, n, "invalid integer"));
    unsigned d = static_cast<unsigned>(ch - '0');
    if (u > (max - d) / 10) return errs::Fail(attrErr(a, n, "integer out of range"));
    u = u * 10 + d;
  }
  // Negating in unsigned arithmetic before the cast keeps the most negative value exact, since
  // 2^63 itself has no positive int64 form.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

template <class T>
errs::Status setUint(const pugi::xml_attribute& a, const pugi::xml_node& n, T& dst) {
  auto u = attrUint(a, n, std::numeric_limits<T>::max());
  if (!u) return std::unexpected(u.error());
  // The narrowing cast cannot lose bits because attrUint already bounded the value by the limit of
  // T.
  dst = static_cast<T>(*u);
  return {};
}

errs::Status setBool(const pugi::xml_attribute& a, const pugi::xml_node& n, bool& dst) {
  auto b = attrBool(a, n);
  if (!b) return std::unexpected(b.error());
  dst = *b;
  return {};
}

errs::Status decodePerms(const pugi::xml_node& n, Perms& p) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    // Each attribute selects at most one mode; others fall through to the continue below, so a
    // missing attribute keeps whatever mode was set before.
    std::optional<uint32_t>* dst = nullptr;
    if (std::strcmp(a.name(), "files") == 0) dst = &p.FileMode;
    if (std::strcmp(a.name(), "dirs") == 0) dst = &p.DirMode;
    if (dst == nullptr) continue;
    uint32_t m = 0;
    if (auto st = setUint(a, n, m); !st) return st;
    *dst = m;
  }
  return {};
}

errs::Status decodeGenOpts(const pugi::xml_node& n, pwgenerator::GenOpts& g) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view k = a.name();
    // Stays a success for attributes that match no name, which are thereby ignored.
    errs::Status st;
    if (k == "doAlpha") {
      st = setBool(a, n, g.Alpha);
    } else if (k == "doNumeric") {
      st = setBool(a, n, g.Numeric);
    } else if (k == "doSymbols") {
      st = setBool(a, n, g.Symbols);
    } else if (k == "doExtendedSymbols") {
      st = setBool(a, n, g.ExtendedSymbols);
    } else if (k == "numUppers") {
      st = setUint(a, n, g.CountUpper);
    } else if (k == "numLowers") {
      st = setUint(a, n, g.CountLower);
    } else if (k == "numNumeric") {
      st = setUint(a, n, g.CountNumbers);
    } else if (k == "numSymbols") {
      st = setUint(a, n, g.CountSymbols);
    } else if (k == "numXSymbols") {
      st = setUint(a, n, g.CountExtended);
    } else if (k == "disabledChars") {
      // The only option that cannot fail here; its text goes to pwgenerator as written, without
      // trimming.
      g.DisabledChars = pwgenerator::UnmarshalText(a.value());
    } else if (k == "minLen") {
      st = setUint(a, n, g.LengthMin);
    } else if (k == "maxLen") {
      st = setUint(a, n, g.LengthMax);
    } else if (k == "genCount") {
      st = setUint(a, n, g.Count);
    }
    // Stops at the first bad attribute; options already set on g before it stay set.
    if (!st) return st;
  }
  return {};
}

// Appends the text of every `entry` child of every wrapper; a list that ends
// up without entries stays as it was.
void collect(const pugi::xml_node& wrapper, const char* entry, std::optional<std::vector<std::string>>& dst) {
  for (pugi::xml_node e = wrapper.child(entry); e; e = e.next_sibling(entry)) {
    // The list is created only when a first entry is found, so an empty wrapper leaves an absent
    // list absent, and a list from an earlier wrapper keeps growing.
    if (!dst) dst.emplace();
    dst->push_back(textOf(e));
  }
}

errs::Status decodeAuth(const pugi::xml_node& n, Auth& a) {
  for (pugi::xml_attribute at = n.first_attribute(); at; at = at.next_attribute()) {
    if (std::strcmp(at.name(), "user") == 0) {
      a.User = at.value();
    } else if (std::strcmp(at.name(), "timeout") == 0) {
      auto t = attrInt64(at, n);
      if (!t) return std::unexpected(t.error());
      a.Timeout = *t;
    }
  }
  // Repeated wrappers accumulate: each privKeys or hostkeys element appends to the lists already
  // on a.
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (nameIs(c, "privKeys")) {
      collect(c, "keyFile", a.AuthKeys);
    } else if (nameIs(c, "hostkeys")) {
      for (pugi::xml_node k = c.child("key"); k; k = k.next_sibling("key")) {
        Hostkey hk;
        // A key without a type attribute gets an empty type, since pugixml yields an empty value
        // for a missing attribute.
        hk.KeyType = k.attribute("type").value();
        hk.Key = textOf(k);
        if (!a.Hostkeys) a.Hostkeys.emplace();
        a.Hostkeys->push_back(std::move(hk));
      }
    }
  }
  return {};
}

errs::Status decodeRemote(const pugi::xml_node& n, Remote& r) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view k = a.name();
    errs::Status st;
    if (k == "addr") {
      r.Addr = a.value();
    } else if (k == "port") {
      st = setUint(a, n, r.Port);
    } else if (k == "sync") {
      r.RemoteSync = a.value();
    } else if (k == "sshOnly") {
      st = setBool(a, n, r.SshOnly);
    } else if (k == "sudo") {
      st = setBool(a, n, r.UseSudo);
    }
    if (!st) return st;
  }
  // Every auth child decodes into the same Auth, so later ones override its scalars and extend its
  // lists.
  for (pugi::xml_node c = n.child("auth"); c; c = c.next_sibling("auth")) {
    if (!r.Auth) r.Auth.emplace();
    if (auto st = decodeAuth(c, *r.Auth); !st) return st;
  }
  return {};
}

// True when an element lies more than `limit` levels below the document
// (the root element is level 1). pugixml parses and frees without recursion;
// this walk is iterative too, and runs before anything else reads the tree.
bool nestedDeeperThan(const pugi::xml_document& doc, size_t limit) {
  pugi::xml_node n = doc.first_child();
  size_t depth = 1;  // of n
  while (n) {
    // Only elements are tested against the limit; text and comment nodes one level deeper than an
    // element at the limit do not count.
    if (n.type() == pugi::node_element && depth > limit) return true;
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      ++depth;
      continue;
    }
    // Climbs out of finished subtrees, undoing one level per step, until a sibling exists or the
    // top of the document is reached, where next_sibling then yields null and ends the walk.
    while (!n.next_sibling() && n.parent() != doc) {
      n = n.parent();
      --depth;
    }
    n = n.next_sibling();
  }
  return false;
}

}  // namespace

errs::Status parseXml(std::string_view b, Config& c) {
  try {
    pugi::xml_document doc;
    // The buffer is read as UTF-8 whatever its declaration says; on failure the error reports a
    // byte offset rather than a line.
    pugi::xml_parse_result res = doc.load_buffer(b.data(), b.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) {
      return errs::Fail("xml: " + std::string(res.description()) + " at offset " + std::to_string(res.offset));
    }
    // The depth check runs before the root name is checked, so an overly deep document fails with
    // the nesting error even when its root is wrong.
    if (nestedDeeperThan(doc, maxNesting)) return errs::Fail(errs::Error::Wrap("xml", ErrNestingTooDeep));
    pugi::xml_node root = doc.document_element();
    if (!root) return errs::Fail("xml: no root element");
    if (!nameIs(root, "roradere"))
      return errs::Fail("xml: root element is <" + std::string(root.name()) + ">, not <roradere>");

    // Config fields are written in place as they are read, so an error later in the document
    // leaves earlier fields of c already set.
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
      std::string_view k = a.name();
      if (k == "validUname") {
        auto re = compileRegex(a.value());
        if (!re) return std::unexpected(re.error());
        c.ValidUname = *re;
      } else if (k == "userShell") {
        c.UserShell = a.value();
      } else if (k == "chroot") {
        c.Chroot = a.value();
      }
    }
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
      // Text, comments and processing instructions between sections are skipped.
      if (n.type() != pugi::node_element) continue;
      errs::Status st;
      if (nameIs(n, "pwgen")) {
        if (!c.PwGenOpts) c.PwGenOpts.emplace();
        st = decodeGenOpts(n, *c.PwGenOpts);
      } else if (nameIs(n, "gecos")) {
        c.GECOS = textOf(n);
      } else if (nameIs(n, "homePerms")) {
        st = decodePerms(n, c.Modes);
      } else if (nameIs(n, "chrootPerms")) {
        if (!c.ChrootModes) c.ChrootModes.emplace();
        st = decodePerms(n, *c.ChrootModes);
      } else if (nameIs(n, "groups")) {
        collect(n, "group", c.Groups);
      } else if (nameIs(n, "admins")) {
        // Unlike groups, these lists are not optional and are appended to directly, so groups from
        // repeated wrappers add up.
        for (pugi::xml_node g = n.child("group"); g; g = g.next_sibling("group")) c.AdminGroups.push_back(textOf(g));
      } else if (nameIs(n, "exporters")) {
        for (pugi::xml_node g = n.child("group"); g; g = g.next_sibling("group")) c.ExportGroups.push_back(textOf(g));
      } else if (nameIs(n, "defaultAuth")) {
        if (!c.Auth) c.Auth.emplace();
        st = decodeAuth(n, *c.Auth);
      } else if (nameIs(n, "hosts")) {
        // Each host is decoded into a fresh Remote and appended only once it decodes without
        // error; the first failing host ends the parse.
        for (pugi::xml_node h = n.child("host"); h; h = h.next_sibling("host")) {
          Remote r;
          if (auto rs = decodeRemote(h, r); !rs) return rs;
          if (!c.Hosts) c.Hosts.emplace();
          c.Hosts->push_back(std::move(r));
        }
      }
      if (!st) return st;
    }
    return {};
  } catch (const std::exception& e) {
    // Exceptions thrown while loading or walking, such as failed allocation, become an ordinary
    // failed status with an xml prefix.
    return errs::Fail(std::string("xml: ") + e.what());
  }
}

}  // namespace conf
