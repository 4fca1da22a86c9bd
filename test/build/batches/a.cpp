// The first file of the batch: what it declares is seen by the files after it
// when they are compiled together.
#include <string>

#define FIXTURE_TWICE(x) ((x) * 2)

namespace fixture::parts {
struct Widget {
    int size = 1;
};
}  // namespace fixture::parts

using namespace std::string_literals;

namespace fixture {
int a() { return FIXTURE_TWICE(parts::Widget{}.size); }
}  // namespace fixture
