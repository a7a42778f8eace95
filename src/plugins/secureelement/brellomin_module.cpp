// The module's one export: the transport class, as the secure-element stack looks it up.
#include "plugins/secureelement/brellomin_http.h"

namespace {

using svx::secureelement::NqfBrellomin;
using svx::secureelement::NqfBrellominClass;
using svx::secureelement::NqfBrellominHTTP;

// Static member functions and a lambda without captures convert to plain function pointers.
// initWithURL passes no preferences, so the process's store is used, and the caller owns the
// object it returns.
const NqfBrellominClass kNqfBrellominHTTPClass = {
    .isAvailable = &NqfBrellominHTTP::isAvailable,
    .registerForAvailabilityChanges = &NqfBrellominHTTP::registerForAvailabilityChanges,
    .unregisterForAvailabilityChanges = &NqfBrellominHTTP::unregisterForAvailabilityChanges,
    .initWithURL = [](const std::string& url, const std::string& seid) -> NqfBrellomin* {
        return new NqfBrellominHTTP(url, seid);
    },
};

}  // namespace

// C linkage keeps the name unmangled for dlsym(). The table is static, so the pointer holds while
// the module stays loaded.
extern "C" __attribute__((visibility("default"))) const NqfBrellominClass* NqfBrellominHTTPClass() {
    return &kNqfBrellominHTTPClass;
}
