#include "daemon/core/qld_logging.h"

namespace svx {

SVXQldLogging& SVXQldLogging::sharedInstance() {
    static SVXQldLogging* logging = new SVXQldLogging();
    return *logging;
}

}  // namespace svx
