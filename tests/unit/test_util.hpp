// Helpers shared by the unit tests: a temporary directory, whole-file reads
// and writes, and a logger that keeps what it is given.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace testutil {

// A directory of its own, "/tmp/<name>.XXXXXX", removed with everything in
// it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "qvtest") {
    std::string tmpl = "/tmp/" + name + ".XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `text` to the file `name` in it (making its directories) with
  // `mode`, and returns the file's path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string p = *this / name;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Keeps every message with its level; debug output always on.
class RecordingLogger : public logging::Logger {
 public:
  struct Rec {
    logging::Level lvl;
    std::string msg;
  };
  errs::Status Log(logging::Level lvl, std::string_view msg) override {
    std::lock_guard<std::mutex> g(mu);
    recs.push_back({lvl, std::string(msg)});
    return {};
  }
  errs::Status DoDebug(bool) override { return {}; }
  bool GetDebug() override { return true; }
  errs::Result<std::string> GetPrefix() override { return std::string(); }
  errs::Status SetPrefix(std::string) override { return {}; }
  errs::Status Setup() override { return {}; }
  errs::Status Shutdown() override { return {}; }

  // A copy of the messages so far, taken under the lock.
  std::vector<Rec> records() {
    std::lock_guard<std::mutex> g(mu);
    return recs;
  }
  // True when a message at `lvl` equals `msg` exactly.
  bool Has(logging::Level lvl, const std::string& msg) const {
    for (const Rec& r : recs) {
      if (r.lvl == lvl && r.msg == msg) return true;
    }
    return false;
  }
  // True when a message at `lvl` begins with `prefix`.
  bool HasPrefix(logging::Level lvl, const std::string& prefix) const {
    for (const Rec& r : recs) {
      if (r.lvl == lvl && r.msg.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Every message, one a line, after its level's number.
  std::string All() const {
    std::string out;
    for (const Rec& r : recs) out += std::to_string(static_cast<int>(r.lvl)) + " " + r.msg + "\n";
    return out;
  }

  std::vector<Rec> recs;
  std::mutex mu;
};

}  // namespace testutil
