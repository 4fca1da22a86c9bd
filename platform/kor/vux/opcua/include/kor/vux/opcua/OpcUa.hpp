#pragma once
// Data access over OPC UA: the transport "opc.ps".
//
// Linking kor_vux_opcua registers the loader "opc.ps" with the middleware
// factory; a data-access client (kor::vux::rr::da::DataAccessSync) on
// "opc.ps://HOST:PORT/#NS,ID;NS,ID..." reads the Value attribute of each
// node from the OPC UA server at opc.tcp://HOST:PORT/ (security None,
// anonymous). ID all digits: a numeric NodeId, else a string NodeId. The
// first node fills the record's `value` (Boolean, integer and floating-point
// values and strings that hold a number); a Bad status or a value that is not
// a number is a VuxException, no reply within the reply time
// (kor::vux::rr::qos::ReplyTime, default 3000 ms) a TimeoutException.
//
// Reads are paced: a read waits until one sampling interval has passed since
// the start of the previous successful read, and at least the retry delay
// after a failed one, so a loop that reads without a pause never spins.
// The connection is made on the first read and again after a failure.

namespace kor::vux::opcua {

// Properties of the client (client creation or transport properties).
inline constexpr const char* kSamplingIntervalMs = "opc.ps.samplingIntervalMs";  // default 1000
inline constexpr const char* kRetryDelayMs = "opc.ps.retryDelayMs";              // default 250
inline constexpr const char* kChannelLifetimeMs = "opc.ps.channelLifetimeMs";    // default 600000
inline constexpr const char* kSessionTimeoutMs = "opc.ps.sessionTimeoutMs";      // default 60000

// Results that each read (failed ones included) puts into its aux map: the
// counts over the client's life of Read requests sent, of sessions opened and
// of secure channel renewals.
inline constexpr const char* kAuxReadRequests = "opc.ps.readRequests";
inline constexpr const char* kAuxSessions = "opc.ps.sessions";
inline constexpr const char* kAuxRenewals = "opc.ps.renewals";

// Makes sure the loader is registered (it is once the library is loaded;
// calling this keeps a linker that drops unused libraries from dropping it).
void registerTransport();

}  // namespace kor::vux::opcua
