// errnoText: the system's message for an errno value.
#pragma once

#include <string>
#include <system_error>

inline std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }
