// Reading, selecting, writing and decoding an account set of N backup users
// (each with a personal group, all in one backup group) held in memory, so
// the steps of `export` can be timed apart from the files and the process.
//
//   sysauth_bench [--benchmark_filter=...]   (N = 1000, 10000, 100000)
#include <benchmark/benchmark.h>

#include <string>

#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"

namespace {

struct Files {
  std::string passwd, shadow, group, gshadow;
};

Files makeFiles(int n) {
  Files f;
  f.passwd = "root:x:0:0:root:/root:/bin/bash\n";
  f.shadow = "root:*:19700:0:99999:7:::\n";
  f.group = "root:x:0:\n";
  f.gshadow = "root:*::\n";
  std::string members;
  for (int i = 0; i < n; ++i) {
    const std::string name = "bk" + std::to_string(100000 + i);
    const std::string id = std::to_string(100000 + i);
    f.passwd += name + ":x:" + id + ":" + id + ":Backup user:/home/" + name + ":/usr/sbin/nologin\n";
    f.shadow += name + ":$y$j9T$abcdefghijklmnopqrstuv$ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq:" +
                std::to_string(19000 + i % 1000) + ":0:99999:7:::\n";
    f.group += name + ":x:" + id + ":\n";
    f.gshadow += name + ":!::\n";
    members += (i ? "," : "") + name;
  }
  f.group += "bkusers:x:99999:" + members + "\n";
  f.gshadow += "bkusers:!::" + members + "\n";
  return f;
}

conf::Config backupConfig() {
  conf::Config c;
  c.Groups = std::vector<std::string>{"bkusers"};
  return c;
}

void BM_GetUsersGroups(benchmark::State& state) {
  const Files f = makeFiles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = conf::getUsersGroups(f.passwd, f.shadow, f.group, f.gshadow);
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(f.passwd.size() + f.shadow.size() + f.group.size() + f.gshadow.size()));
}

void BM_Encode(benchmark::State& state) {
  const Files f = makeFiles(static_cast<int>(state.range(0)));
  auto s = conf::getUsersGroups(f.passwd, f.shadow, f.group, f.gshadow);
  conf::filterSysAuth(*s, backupConfig());
  int64_t bytes = 0;
  for (auto _ : state) {
    auto text = conf::MarshalSysAuth(*s);
    bytes += static_cast<int64_t>(text->size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(bytes);
}

void BM_Decode(benchmark::State& state) {
  const Files f = makeFiles(static_cast<int>(state.range(0)));
  auto s = conf::getUsersGroups(f.passwd, f.shadow, f.group, f.gshadow);
  conf::filterSysAuth(*s, backupConfig());
  const std::string text = *conf::MarshalSysAuth(*s);
  for (auto _ : state) {
    auto back = conf::DecodeSysAuth(text);
    if (!back) state.SkipWithError(back.error().Text().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_GetUsersGroups)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
