// Stand-alone driver for fuzz targets built without libFuzzer: feeds the target
// a deterministic stream of random and mutated inputs, plus any files named on
// the command line. A crash or sanitizer report fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long iterations = 20000;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    char* end = nullptr;
    long n = std::strtol(arg.c_str(), &end, 10);
    if (end && *end == '\0' && n > 0) {
      iterations = n;
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  std::mt19937_64 rng(12345);
  std::vector<uint8_t> buf;
  for (long i = 0; i < iterations; ++i) {
    size_t len = rng() % 512;
    if (!seeds.empty() && (i & 1)) {
      buf = seeds[rng() % seeds.size()];
      for (size_t k = 0, flips = 1 + rng() % 8; k < flips && !buf.empty(); ++k)
        buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0 && !buf.empty()) buf.resize(rng() % buf.size());
    } else {
      buf.resize(len);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  return 0;
}
