#include "daemon/registration/control/orvale_registration_velkor_store.h"

#include <atomic>

namespace svx {

namespace {
std::atomic<SVXOrvaleRegistrationVelkorStore*> g_shared{nullptr};
}  // namespace

SVXOrvaleRegistrationVelkorStore* SVXOrvaleRegistrationVelkorStore::shared() {
    return g_shared.load();
}

void SVXOrvaleRegistrationVelkorStore::setShared(SVXOrvaleRegistrationVelkorStore* store) {
    g_shared.store(store);
}

}  // namespace svx
