// The second file of the batch: it declares or includes all it uses.
#include <string>

namespace fixture {
int b() { return static_cast<int>(std::string("b").size()); }
}  // namespace fixture
