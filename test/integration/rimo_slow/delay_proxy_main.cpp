// The slow-store tests' delaying proxy as a program, for measurements by
// hand: qe_delay_proxy UPSTREAM_HOST UPSTREAM_PORT DELAY_FILE
// prints its port, then forwards with the delay (ms) that DELAY_FILE holds,
// read again every 100 ms; ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <qe/testsupport/delayProxy.hpp>

namespace {
volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s UPSTREAM_HOST UPSTREAM_PORT DELAY_FILE\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  qe::testsupport::DelayProxy proxy(argv[1], std::stoi(argv[2]));
  std::printf("%d\n", proxy.port());
  std::fflush(stdout);
  while (!stop) {
    std::ifstream in(argv[3]);
    long long ms = 0;
    if (in >> ms) proxy.setDelay(std::chrono::milliseconds(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
