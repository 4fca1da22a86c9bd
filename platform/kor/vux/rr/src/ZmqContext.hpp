#pragma once

#include <zmq.hpp>

namespace kor::vux::rr::detail {

// One context for the process. It is never destroyed: terminating it at exit
// would wait for sockets of objects that static destruction has not reached.
inline zmq::context_t& zmqContext() {
    static zmq::context_t* context = new zmq::context_t(1);
    return *context;
}

} // namespace kor::vux::rr::detail
