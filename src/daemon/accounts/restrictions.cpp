#include "daemon/accounts/restrictions.h"

namespace svx {

SVXRestrictions& SVXRestrictions::sharedInstance() {
    static SVXRestrictions* instance = new SVXRestrictions();
    return *instance;
}

}  // namespace svx
