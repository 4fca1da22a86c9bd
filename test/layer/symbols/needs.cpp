// A platform library that needs a symbol only our code defines.
namespace qe::outbox {
int Flush(int n);
}  // namespace qe::outbox

namespace kor::fixture {
int Needs(int n) { return qe::outbox::Flush(n); }
}  // namespace kor::fixture
