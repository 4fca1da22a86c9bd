// qeSub: subscribes to the track state variable (qeif::TrackSv), counts the
// valid samples, optionally prints each one, and stops after a time-out,
// after an expected number of samples, or on Ctrl-C; then prints the count.
//
// Exit status: 0 after the time-out, the expected count or --help; 1 after
// a bad command line or SIGINT; 255 after a failure of the middleware or of
// the subscription (logged at ERROR).
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <boost/program_options.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <pov/LogSetup.hpp>
#include <pov/Logger.hpp>
#include <pov/tix/subscriber.hpp>
#include <qe/logtext/LogText.hpp>
#include <qeif/TrackSv.hpp>

namespace {

namespace po = boost::program_options;

// Valid samples received; written by the middleware's thread, read by the
// main thread.
std::atomic<int> g_actual_counts{0};
// Set once before the subscription starts, only read afterwards.
bool g_is_verbose = false;
// The number of the signal that asked the program to stop; 0 while none.
// The handler only sets it: printing and exiting are the main loop's, where
// they are safe.
volatile std::sig_atomic_t g_stop_signal = 0;

log4cplus::Logger& QeSubLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance("qesub");
  return logger;
}

void CustomSigHandler(int signo) { g_stop_signal = signo; }

void CallbackTrackSv(kor::vux::ps::Subscriber<qeif::TrackSv>& /*subscriber*/,
                     const kor::vux::ps::DataEvent<qeif::TrackSv>& event) {
  if (event.isValid()) {
    ++g_actual_counts;
    if (g_is_verbose) {
      const qeif::TrackSv& sample = *event.getData();
      std::cout << "TrackSv state = " << sample.getState() << " quality = " << (sample.getCommon()->getValid() ? 1 : 0)
                << " timestamp = " << sample.getCommon()->getTimestamp() << std::endl;
    }
  } else if (g_is_verbose) {
    std::cout << "Received invalid data!" << std::endl;
  }
}

// Wall-clock time, seconds since the epoch (microsecond resolution).
double NowSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Sleeps 1 ms; a signal does not shorten the sleep, but the caller sees a
// stop request at its next check.
void SleepOneMillisecond() {
  timespec request{0, 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

int main(int argc, char** argv) {
  log4cplus::Initializer initializer;
  {
    pov::ConsoleConfigurator configurator;
    configurator.configure();
  }
  pov::GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  pov::GetSmLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  QeSubLogger().setLogLevel(log4cplus::WARN_LOG_LEVEL);

  struct sigaction action {};
  action.sa_handler = CustomSigHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);

  po::options_description options("options");
  options.add_options()
      ("help,h", "Help on qeSub tool")
      ("uri,u", po::value<std::string>()->default_value("dds.ps:///TrackSv"), "Topic URI")
      ("timeout,t", po::value<int>(), "Max time in sec to wait for a topic sample")
      ("verbose,v", "Print the received topic samples")
      ("debug,d", "Print debug information")
      ("counts,c", po::value<int>(), "Expected number of received samples");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (vm.count("help") != 0) {
    std::cout << options << "\n";
    return 0;
  }
  if (vm.count("verbose") != 0) {
    QeSubLogger().setLogLevel(log4cplus::INFO_LOG_LEVEL);
    g_is_verbose = true;
  }
  if (vm.count("debug") != 0) {
    QeSubLogger().setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
  }
  const int counts = vm.count("counts") != 0 ? vm["counts"].as<int>() : 0;
  const double timeout = vm.count("timeout") != 0 ? static_cast<double>(vm["timeout"].as<int>()) : 0.0;
  const std::string uriText = vm["uri"].as<std::string>();

  try {
    const kor::vux::Uri uri(uriText);
    LOG4CPLUS_DEBUG(QeSubLogger(), "qeSub started." << " URI = " << qe::logtext::LogText(uriText) << " Counts = " << counts
                                                    << " Timeout = " << timeout << " s");

    kor::vux::TixFactory& factory = kor::vux::TixFactory::getInstance();
    factory.registerVux("dds", kor::vux::loadVux("dds", {}));
    auto subscriber = std::make_unique<pov::tix::Subscriber<qeif::TrackSv>>(uri, &CallbackTrackSv);
    LOG4CPLUS_DEBUG(QeSubLogger(), "Created subscribers and subscriptions.");

    const double start = NowSeconds();
    while (g_stop_signal == 0) {
      if (timeout > 0 && NowSeconds() - start > timeout) break;
      if (counts > 0 && g_actual_counts.load() >= counts) break;
      SleepOneMillisecond();
    }

    // No sample is printed once the count is.
    subscriber.reset();
    if (g_stop_signal != 0) {
      if (g_is_verbose) std::cout << "Caught signal " << g_stop_signal << "\n";
      std::cout << g_actual_counts.load() << std::endl;
      return 1;
    }
    LOG4CPLUS_DEBUG(QeSubLogger(), "qeSub terminated.");
    std::cout << g_actual_counts.load() << std::endl;
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(QeSubLogger(), qe::logtext::LogText(e.what()));
    return 255;
  } catch (...) {
    LOG4CPLUS_ERROR(QeSubLogger(), "Unknown exception.");
    return 255;
  }
  return 0;
}
