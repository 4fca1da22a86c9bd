// The one place where the typed parameter access is instantiated, for the
// types that exist.
#include <pov/config.hpp>

namespace pov {

template int Config::GetParam<int>(const std::string&) const;
template double Config::GetParam<double>(const std::string&) const;
template std::string Config::GetParam<std::string>(const std::string&) const;
template void Config::AddParam<int>(const std::string&, const int&);
template void Config::AddParam<double>(const std::string&, const double&);
template void Config::AddParam<bool>(const std::string&, const bool&);
template void Config::AddParam<std::string>(const std::string&, const std::string&);

}  // namespace pov
