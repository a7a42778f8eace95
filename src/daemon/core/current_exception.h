// What a caught exception says, for the warning of a handler that goes on after it.
#pragma once

#include <string>

namespace svx {

// The what() of the exception being handled, or "unknown exception" for one of another kind.
// Only inside a catch block.
std::string SVXDescribeCurrentException();

}  // namespace svx
