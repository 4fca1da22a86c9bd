// Publisher half of the two-process exchange:
//   ringcast_twoproc_publisher SEGMENT SECONDS
// Publishes numbered telegrams as fast as it can for SECONDS once a subscriber
// is there (retrying until then), or until SIGTERM, detaches, prints
// "published N" and exits 0. Any failure other than the retry text ends it
// with status 3.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "poolbay.h"
#include "ringcast.h"
#include "twoproc_telegram.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onTerm(int) { stopRequested = 1; }

double nowSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SEGMENT SECONDS\n", argv[0]);
    return 2;
  }
  const double seconds = atof(argv[2]);
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  poolbay_id* seg = poolbay_memopen(argv[1], ringcast_buffersize(1, sizeof(twoproc::Telegram)));
  if (seg == nullptr) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  void* buf = poolbay_membase(seg);
  uint32_t id = 0;
  void* scratch = nullptr;
  ringcast_pubinit(buf, &id);

  twoproc::Telegram t;
  uint64_t seq = 1;
  const double giveUp = nowSec() + 10.0;  // no subscriber within this: fail
  double end = 0;
  int rc = 0;
  for (;;) {
    const double now = nowSec();
    if (end == 0 && now > giveUp) {
      fprintf(stderr, "no subscriber\n");
      rc = 3;
      break;
    }
    if ((end != 0 && now > end) || stopRequested) break;
    twoproc::fill(t, seq);
    const char* r = ringcast_publish_copy(buf, &id, &scratch, &t);
    if (r == nullptr) {
      if (end == 0) end = now + seconds;  // the run starts with the first hand-over
      ++seq;
    } else if (r != ringcast_retry || end != 0) {
      fprintf(stderr, "publish %llu: %s\n", static_cast<unsigned long long>(seq), r);
      rc = 3;
      break;
    }
  }
  ringcast_pubexit(buf, &id);
  poolbay_memclose(seg);
  printf("published %llu\n", static_cast<unsigned long long>(seq - 1));
  return rc;
}
