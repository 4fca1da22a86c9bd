#pragma once
// The middleware's future and promise: Boost's, with continuations.

#ifndef BOOST_THREAD_VERSION
#define BOOST_THREAD_VERSION 4
#endif
#include <boost/thread/future.hpp>

#if !defined(BOOST_THREAD_PROVIDES_FUTURE) || !defined(BOOST_THREAD_PROVIDES_FUTURE_CONTINUATION)
#error "kor::vux::future needs BOOST_THREAD_VERSION 4 in every translation unit (set it before any Boost.Thread header)"
#endif

namespace kor::vux {

template <class T>
using future = boost::future<T>;

template <class T>
using promise = boost::promise<T>;

} // namespace kor::vux
