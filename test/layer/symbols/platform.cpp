// A platform library that needs only the packages.
#include <string>

namespace kor::fixture {
std::string Name(int n) { return "platform " + std::to_string(n); }
}  // namespace kor::fixture
