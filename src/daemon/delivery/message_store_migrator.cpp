#include "daemon/delivery/message_store_migrator.h"

#include "platform/log.h"

namespace svx {

SVXDMessageStoreMigrator& SVXDMessageStoreMigrator::sharedInstance() {
    static SVXDMessageStoreMigrator* instance = new SVXDMessageStoreMigrator();
    return *instance;
}

// The stores keep no database yet, so there is no older layout to move.
void SVXDMessageStoreMigrator::migrateClassA() {
    SVX_LOG_DEBUG("MessageStore", "Checking migration of the class A message store: none stored");
}

void SVXDMessageStoreMigrator::migrateClassC() {
    SVX_LOG_DEBUG("MessageStore", "Checking migration of the class C message store: none stored");
}

}  // namespace svx
