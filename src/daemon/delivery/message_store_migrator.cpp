#include "daemon/delivery/message_store_migrator.h"

namespace svx {

SVXDMessageStoreMigrator& SVXDMessageStoreMigrator::sharedInstance() {
    static SVXDMessageStoreMigrator* instance = new SVXDMessageStoreMigrator();
    return *instance;
}

}  // namespace svx
