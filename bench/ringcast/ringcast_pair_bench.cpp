// One publish_copy + consume_copy pair in one thread, per telegram size, next
// to a baseline of the two plain copies the pair makes (telegram into the
// scratch slot, held slot out to the caller). The difference is the cost of
// the hand-over protocol itself.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "poolbay.h"
#include "ringcast.h"

namespace {

// A real shared-memory segment under a private name; the name is removed at
// once, the mapping stays until the end of the benchmark.
struct Segment {
  poolbay_id* id;
  explicit Segment(uint32_t size) {
    const std::string name = "/ringcast_bench_pair_" + std::to_string(getpid());
    shm_unlink(name.c_str());
    id = poolbay_memopen(name.c_str(), size);
    shm_unlink(name.c_str());
  }
  ~Segment() { poolbay_memclose(id); }
};

void BM_PublishConsumePair(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  Segment seg(ringcast_buffersize(1, size));
  if (seg.id == nullptr) {
    state.SkipWithError("cannot open a segment");
    return;
  }
  void* buf = poolbay_membase(seg.id);
  ringcast_subinit(buf, 1, size, 100);
  uint32_t pubid = 0;
  void* scratch = nullptr;
  ringcast_pubinit(buf, &pubid);
  std::vector<unsigned char> in(size, 0x5A), out(size);
  uint32_t seq = 0;
  for (auto _ : state) {
    memcpy(in.data(), &seq, sizeof seq);
    ++seq;
    const char* p = ringcast_publish_copy(buf, &pubid, &scratch, in.data());
    const char* c = ringcast_consume_copy(buf, out.data());
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(c);
    benchmark::ClobberMemory();
  }
  uint32_t last;
  memcpy(&last, out.data(), sizeof last);
  if (last != seq - 1) state.SkipWithError("the last telegram did not arrive");
  ringcast_pubexit(buf, &pubid);
  ringcast_subexit(buf);
  state.SetItemsProcessed(state.iterations());
}

void BM_TwoCopiesBaseline(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  Segment seg(ringcast_buffersize(1, size));
  unsigned char* slot = static_cast<unsigned char*>(poolbay_membase(seg.id)) + 96;
  std::vector<unsigned char> in(size, 0x5A), out(size);
  uint32_t seq = 0;
  for (auto _ : state) {
    memcpy(in.data(), &seq, sizeof seq);
    ++seq;
    memcpy(slot, in.data(), size);
    benchmark::ClobberMemory();
    memcpy(out.data(), slot, size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// 80: axis command telegram; 944: axis status telegram; 48: clock-reference status.
BENCHMARK(BM_TwoCopiesBaseline)->Arg(48)->Arg(80)->Arg(944)->MinTime(0.2);
BENCHMARK(BM_PublishConsumePair)->Arg(48)->Arg(80)->Arg(944)->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
