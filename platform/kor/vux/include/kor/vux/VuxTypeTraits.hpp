#pragma once

namespace kor::vux {

class TypeSupport;

// Names a type that crosses the middleware. An interface library specialises
// it for each of its types with
//   static constexpr const char* name;         e.g. "qeif::TrackSv"
//   static constexpr const char* libraryName;  the library holding its support
// and, for topic types, `static const TypeSupport& typeSupport();`, which also
// makes sure the library's type support is registered before first use.
template <class T, bool IS_TOPIC = true>
struct VuxTypeTraits;

}  // namespace kor::vux
