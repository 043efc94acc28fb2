// Helpers shared by the fuzz targets: a property check that aborts (libFuzzer
// then keeps the input that broke it), the split of one input into several
// texts, and a scratch directory for readers that only take file paths.
//
// A fuzz target runs on one thread; none of this is safe to share between
// threads.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"

namespace fuzzcheck {

// Ends the run with `what` on standard error when `ok` is false.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// The byte that separates the texts of an input made of several files. Real
// account files and argument words hold no NUL, so nothing is lost.
inline constexpr char kSeparator = '\0';

// The input as `n` texts: split at the first n-1 separators; the last text
// takes the rest, texts past the end are empty.
inline std::vector<std::string_view> SplitInput(const uint8_t* data, size_t size, size_t n) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = in.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

// The pieces of `s` between the `sep` bytes ("" gives one empty piece).
inline std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A directory of this process's own under $TMPDIR (else /tmp), made on first
// use and removed with its files when the process exits normally.
class ScratchDir {
 public:
  static ScratchDir& Get() {
    static ScratchDir* d = new ScratchDir();  // kept until the exit handler
    return *d;
  }
  [[nodiscard]] const std::string& Path() const { return dir_; }
  // Writes `content` as the file `name` of the directory and returns its
  // path. The file is replaced by a rename, as the account tools do, so a
  // mapping of the previous file stays valid.
  std::string Write(const std::string& name, std::string_view content) {
    const std::string path = dir_ + "/" + name;
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("open", tmp);
    while (!content.empty()) {
      ssize_t n = ::write(fd, content.data(), content.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("write", tmp);
      content.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) Die("close", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) Die("rename", tmp);
    names_.insert(name);
    return path;
  }

 private:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/qv-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) Die("mkdtemp", templ);
    dir_ = templ;
    std::atexit([] {
      ScratchDir& d = Get();
      for (const auto& n : d.names_) ::unlink((d.dir_ + "/" + n).c_str());
      ::rmdir(d.dir_.c_str());
    });
  }
  [[noreturn]] static void Die(const char* what, const std::string& path) {
    std::fprintf(stderr, "scratch directory: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
  }
  std::string dir_;
  std::set<std::string> names_;
};

// A user or group encodes, and decoding that text gives the same text again.
template <class Record, class Encode, class Decode>
void CheckJsonRoundTrip(const Record& r, Encode encode, Decode decode) {
  std::string a;
  Check(encode(r, a).has_value(), "record encodes");
  conf::AuthStore store;
  auto back = decode(a, store);
  Check(back.has_value(), "encoded record decodes");
  std::string b;
  Check(encode(**back, b).has_value(), "decoded record encodes");
  Check(a == b, "encoding survives a round trip");
}

}  // namespace fuzzcheck
