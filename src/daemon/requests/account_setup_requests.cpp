#include "daemon/requests/account_request_handler.h"

namespace svx {

void SVXAccountRequestHandler::addSetupRequests() {}

}  // namespace svx
