// A library of ours.
namespace qe::outbox {
int Flush(int n) { return n + 1; }
}  // namespace qe::outbox
