#pragma once
// In-process data source for tests: the transport "inproc.da" serves clients
// of DataAccessSync from a process-wide table keyed by the client's address
// text. Register it under the scheme the code under test uses, e.g.
//   auto& f = kor::vux::TixFactory::getInstance();
//   f.registerVux("opc.ps", f.loadVux("inproc.da", {}));
// then set what reads of an address return.

#include <chrono>
#include <cstddef>
#include <string>

namespace kor::vux::rr::da::fake {

// Reads of `address` set `field` of the record from `text` (converted by the
// record's type support); a read also fails while a failure is set.
void setValue(const std::string& address, const std::string& field, const std::string& text);
// Reads of `address` throw VuxException(message) until cleared (empty message).
void setFailure(const std::string& address, const std::string& message);
// Each read of `address` takes this long.
void setDelay(const std::string& address, std::chrono::milliseconds delay);
// Number of reads of `address` so far (failed ones included).
std::size_t readCount(const std::string& address);
// Forgets everything.
void clear();

} // namespace kor::vux::rr::da::fake
