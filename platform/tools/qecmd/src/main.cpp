// qeCmd: sends one request to a request/reply service and prints the reply.
#include "ArgParse.hpp"

#include <kor/vux/rr/Client.hpp>

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// These values become the process exit status. Both a bad address and any exception from the
// client end as kUsage, so a script can tell a failed command line from a reply that came back
// badly.
enum ExitStatus {
    kOk = 0,       // an ok reply (printed on standard output)
    kUsage = 1,    // bad command line or address
    kTimeout = 2,  // no reply within the reply time
    kError = 3,    // an error reply (printed on standard error)
    kMismatch = 4, // an ok reply other than the one --expect names
};

// Printed unchanged for -h. The help test looks for the usage line, "NAME=VALUE", "Exit status:",
// "2  time-out" and "3  error reply", so edits must keep those texts.
const char* const kHelp = R"(Usage: qeCmd [OPTIONS] URI SERVICE OPERATION [ARGUMENT...]

Sends one request to a request/reply service and prints the reply.

  URI        the service's address, yrk.rr://HOST:PORT/ (e.g. yrk.rr://127.0.0.1:12081/)
  SERVICE    the service name (e.g. StdCmds, TrackCmds, AltCmds)
  OPERATION  the operation (e.g. Init, Preset, Move)

Arguments, in order; each is typed from its text:
  1.5  -3  2e-6        a number
  true  false          a flag
  anything else        a text
  n:VALUE i:VALUE b:VALUE s:VALUE
                       forces number, integer, flag (true/false/1/0) or text,
                       e.g. s:12 sends the text "12", s:a=b a text with '='
  NAME=VALUE ...       a record: consecutive NAME=VALUE items form one record
                       argument, each VALUE typed as above
                       (e.g. ra=0 dec=-1.55 epoch=J2000)

Options:
  -t, --timeout MS     reply time in milliseconds (default 3000)
  -e, --expect TEXT    exit 4 unless the reply is ok and equals TEXT
  -q, --quiet          print nothing
  -h, --help           print this help and exit

Exit status:
  0  ok reply, printed on standard output. A request that the daemon's
     state machine refuses is an ok reply too: "Request rejected in state
     <state>" (use -e OK to have it end with status 4)
  1  bad command line or address
  2  time-out: no reply within the reply time (also: no server there)
  3  error reply, printed on standard error: unknown service or operation,
     bad arguments, or a request that the daemon dropped without a reply
  4  ok reply that differs from --expect

The status tells only how the reply came back. "OK" means the daemon
accepted the command, not that the mount or the unit has done it, and
after a time-out the request may still have been carried out: watch the
unit's state variable or the live-value database for the outcome.

Examples:
  qeCmd yrk.rr://127.0.0.1:12081/ StdCmds Init
  qeCmd yrk.rr://127.0.0.1:12081/ TrackCmds Preset ra=0 dec=-1.55 epoch=J2000
  qeCmd -t 500 yrk.rr://127.0.0.1:12083/ AltCmds Move 1.5
)";

// Returns kUsage so callers can write "return usage(...)". It prints even with -q, because quiet
// is consulted only when a reply is printed.
int usage(const std::string& message) {
    std::cerr << "qeCmd: " << message << "\nTry 'qeCmd --help'." << std::endl;
    return kUsage;
}

} // namespace

int main(int argc, char** argv) {
    long timeoutMs = 3000;
    bool quiet = false;
    // Kept apart from expect so that -e "" still demands an empty reply instead of switching the
    // check off.
    bool haveExpect = false;
    std::string expect;

    static const option longOptions[] = {
        {"timeout", required_argument, nullptr, 't'}, {"expect", required_argument, nullptr, 'e'},
        {"quiet", no_argument, nullptr, 'q'},         {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // With getopt's own messages silenced, a bad option comes back as '?' and is reported by the
    // default branch in this tool's format.
    opterr = 0;
    // '+': options end at the first operand, so "-1.5" can be an argument.
    for (int c; (c = getopt_long(argc, argv, "+t:e:qh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 't': {
            const std::string v = optarg;
            // The text must be all digits of one base-10 long: empty text, a parse error or
            // overflow (ec), trailing characters (ptr) and values outside 1..86400000 (24 hours)
            // are all refused. So "150" passes, while "0", "-5" or "15ms" give status 1.
            auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), timeoutMs);
            if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || timeoutMs <= 0 || timeoutMs > 86400000) {
                return usage("invalid time-out \"" + v + "\" (milliseconds, 1 to 86400000)");
            }
            break;
        }
        case 'e':
            haveExpect = true;
            expect = optarg;
            break;
        case 'q':
            quiet = true;
            break;
        case 'h':
            std::cout << kHelp;
            return kOk;
        default:
            // When getopt_long leaves optopt zero, as for an unrecognised long option, the
            // offending word is taken from argv[optind - 1].
            return usage(optopt ? std::string("unknown option or missing value: -") + static_cast<char>(optopt)
                                : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // Because of '+', optind stops at the first operand, and anything after it, dash-led or not,
    // is an operand.
    if (argc - optind < 3) return usage("expected URI SERVICE OPERATION");
    const std::string uri = argv[optind];
    const std::string service = argv[optind + 1];
    const std::string operation = argv[optind + 2];
    // Everything after OPERATION, possibly nothing, is kept in order; consecutive NAME=VALUE items
    // are grouped into records by parseArguments.
    const std::vector<std::string> items(argv + optind + 3, argv + argc);

    kor::vux::rr::Arguments arguments;
    try {
        arguments = qecmd::parseArguments(items);
    } catch (const std::exception& e) {
        // A bad typed value or a repeated record field becomes status 1; for example, "i:1.5"
        // prints "bad argument: not an integer: "1.5"".
        return usage(std::string("bad argument: ") + e.what());
    }

    kor::vux::rr::Reply reply;
    try {
        // An unreadable address throws here and is reported as a usage error. A missing reply does
        // not throw: it comes back as a reply whose status is neither Ok nor Error.
        kor::vux::rr::Client client(uri, kor::vux::rr::qos::ReplyTime(timeoutMs));
        reply = client.call(service, operation, arguments);
    } catch (const std::exception& e) {
        return usage(e.what());
    }

    switch (reply.status) {
    case kor::vux::rr::Reply::Status::Ok:
        if (!quiet) std::cout << reply.text << std::endl;
        // The reply is printed before it is compared, so a mismatch still shows it on stdout. The
        // comparison is exact: with -e OK, the reply "text" gives status 4.
        if (haveExpect && reply.text != expect) {
            if (!quiet) std::cerr << "qeCmd: expected \"" << expect << "\"" << std::endl;
            return kMismatch;
        }
        return kOk;
    case kor::vux::rr::Reply::Status::Error:
        if (!quiet) std::cerr << "error: " << reply.text << std::endl;
        return kError;
    // Every status other than Ok and Error is reported as a time-out with status 2.
    default:
        if (!quiet) std::cerr << "timeout: " << reply.text << std::endl;
        return kTimeout;
    }
}
