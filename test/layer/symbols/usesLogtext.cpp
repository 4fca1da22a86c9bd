// A platform library that needs the leaf log-text library (not linked here:
// the check finds its definition in qe_logtext).
#include <qe/logtext/LogText.hpp>

namespace kor::fixture {
std::string Quoted(const std::string& text) { return qe::logtext::LogText(text); }
}  // namespace kor::fixture
