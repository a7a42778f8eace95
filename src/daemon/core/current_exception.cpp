#include "daemon/core/current_exception.h"

#include <exception>

namespace svx {

std::string SVXDescribeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace svx
