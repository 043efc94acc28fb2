// A small mutation driver for libFuzzer-style targets, so the targets run
// under g++ with ASan/UBSan. It replays every file of the corpus directories,
// then mutates corpus entries at random (bit flips, byte edits, insertions,
// deletions, splices, duplicated chunks) until the time budget is spent.
// Before each run the input is saved, so a crash leaves "fuzz-crash-<pid>"
// in the working directory for replay (pass the file as an argument).
//
//   driver [--seconds=N] [--seed=N] [--max-len=N] [dir-or-file...]
// The budget defaults to $QV_FUZZ_SECONDS, else 10 s.
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked into the same binary; the driver calls it once for each
// replayed or mutated input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Set once in main from the process id, so drivers running side by side in one directory each keep
// their own crash file.
std::string g_crash_path;

// The input is written before the target runs, so an abort leaves it on disk. If the file cannot
// be opened, the run goes ahead unsaved. An empty input leaves an empty file.
void saveInput(const std::vector<uint8_t>& in) {
  FILE* f = std::fopen(g_crash_path.c_str(), "wb");
  if (f == nullptr) return;
  if (!in.empty()) std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
}

void runOne(const std::vector<uint8_t>& in) {
  saveInput(in);
  // A copy in its own allocation so ASan sees reads past the end.
  std::vector<uint8_t> copy(in);
  // An empty input is passed as a null pointer with size 0.
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Applies 1 to 6 random edits to `d` and then caps its length; `corpus` is only read, as the
// source of spliced bytes.
void mutate(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& corpus, std::mt19937_64& rng,
            size_t max_len) {
  // An index in [0, n), or 0 when n is 0, so no modulo by zero is taken. For example, pick(6) is
  // 0..5, which makes `steps` 1..6.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  // Short tokens of structure, number and keyword text, plus a few non-ASCII bytes, inserted whole
  // in case 4.
  static const char* const kTokens[] = {"\"", ":", ",", "{", "}", "[", "]", "=", "\n", "\r", "<", ">", "/",
                                        "0", "-1", "99999", "null", "true", "0o", "\xe2\x80\xa8", "\xff",
                                        "\xc3", "ns", "s", "x", "!", "*", "~", " ", "\t", "\\", "'"};
  int steps = 1 + static_cast<int>(pick(6));
  for (int s = 0; s < steps; ++s) {
    // Eight equally likely cases; the default is case 7, which truncates.
    switch (pick(8)) {
      case 0:
        if (!d.empty()) d[pick(d.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!d.empty()) d[pick(d.size())] = static_cast<uint8_t>(rng());
        break;
      case 2:
        // There are d.size()+1 positions, so the byte can also be appended at the end.
        d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (!d.empty()) {
          size_t at = pick(d.size());
          // Deletes 1 to 16 bytes, clamped to what lies after `at`. With size 10 and at 8, min(16,
          // 2) is 2, so n is 1 or 2 and the erase stays in bounds.
          size_t n = 1 + pick(std::min<size_t>(16, d.size() - at));
          d.erase(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
        }
        break;
      case 4: {
        const char* t = kTokens[pick(std::size(kTokens))];
        d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)), t, t + std::strlen(t));
        break;
      }
      case 5:
        if (!corpus.empty()) {
          const auto& o = corpus[pick(corpus.size())];
          if (!o.empty()) {
            size_t at = pick(o.size());
            // Takes 1 to 64 bytes from a random corpus entry, clamped the same way as in case 3.
            size_t n = 1 + pick(std::min<size_t>(64, o.size() - at));
            d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)), o.begin() + static_cast<long>(at),
                     o.begin() + static_cast<long>(at + n));
          }
        }
        break;
      case 6:
        if (!d.empty()) {
          size_t at = pick(d.size());
          size_t n = 1 + pick(std::min<size_t>(32, d.size() - at));
          // The chunk is copied first, because inserting a range of `d` into `d` itself would use
          // iterators that the insert invalidates.
          std::vector<uint8_t> chunk(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
          d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
      default:
        // Keeps a prefix of random length from 0 up to the whole input.
        if (!d.empty()) d.resize(pick(d.size() + 1));
        break;
    }
  }
  // The cap is applied only after every step, so sizes in between may exceed it.
  if (d.size() > max_len) d.resize(max_len);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  // An empty variable leaves 10 s. Text that atof cannot read gives 0, so the mutation loop does
  // not run.
  if (const char* env = std::getenv("QV_FUZZ_SECONDS"); env != nullptr && *env != 0) seconds = std::atof(env);
  uint64_t seed = 0;
  size_t max_len = 1 << 16;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      // "--seconds=" is 10 characters long; an empty value keeps the current budget.
      if (a.size() > 10) seconds = std::atof(a.c_str() + 10);
    } else if (a.rfind("--seed=", 0) == 0) {
      // "--seed=" is 7 characters long; 0 means a seed is drawn below.
      seed = std::strtoull(a.c_str() + 7, nullptr, 10);
    } else if (a.rfind("--max-len=", 0) == 0) {
      // An empty or unreadable value gives 0, which cuts every mutated input to empty.
      max_len = std::strtoull(a.c_str() + 10, nullptr, 10);
    } else {
      // Any other argument is a corpus directory or a single file, such as a saved crash file to
      // replay.
      inputs.emplace_back(a);
    }
  }
  // If getrandom fails, the seed falls back to 1. The seed is printed at the end, so the run can
  // be repeated with --seed.
  if (seed == 0 && getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 1;
  g_crash_path = "fuzz-crash-" + std::to_string(getpid());

  std::vector<std::vector<uint8_t>> corpus;
  for (const auto& p : inputs) {
    std::error_code ec;
    // Errors are reported through `ec` and do not throw. Only the regular files directly inside a
    // directory are read.
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (e.is_regular_file()) corpus.push_back(readFile(e.path()));
      }
    } else if (std::filesystem::exists(p, ec)) {
      corpus.push_back(readFile(p));
    }
  }
  // Every corpus entry is replayed once, then the empty input, before any mutation.
  for (const auto& c : corpus) runOne(c);
  runOne({});

  std::mt19937_64 rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each run starts from a fresh copy of a random corpus entry, not from the previous mutation.
    // Without a corpus, only insertions and splices give a non-empty input.
    std::vector<uint8_t> d = corpus.empty() ? std::vector<uint8_t>{} : corpus[rng() % corpus.size()];
    mutate(d, corpus, rng, max_len);
    runOne(d);
    ++runs;
  }
  // Reached only when no run aborted, so the crash file stays behind only after a crash.
  std::remove(g_crash_path.c_str());
  std::printf("fuzz: %zu corpus inputs, %llu mutated runs, seed %llu, no crash\n", corpus.size(),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
