#include "platform/weak_link.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace svx::platform {

namespace {

using Table = std::map<std::pair<std::string, std::string>, std::any>;

template <class Signature>
std::any entry(Signature* function) {
    return std::function<Signature>(function);
}

// Every call the daemon reaches by name, bound to our implementations.
Table builtInTable() {
    return {
        {{kObrelleLibraryName, kObrPublicIdentityCreateFromDataSymbol},
         entry<weak_link::ObrPublicIdentityCreateFromData>(obrelle::publicIdentityFromData)},
        {{kObrelleLibraryName, kObrSignAndProtectMessageSymbol},
         entry<weak_link::ObrSignAndProtectMessage>(obrelle::ObrSignAndProtectMessage)},
        {{kObrelleLibraryName, kObrVerifyAndExposeMessageSymbol},
         entry<weak_link::ObrVerifyAndExposeMessage>(obrelle::ObrVerifyAndExposeMessage)},
        {{kObrelleLibraryName, kObrCopyProtectedMsgHashSymbol},
         entry<weak_link::ObrCopyProtectedMsgHash>(obrelle::ObrCopyProtectedMsgHash)},
        {{kObrelleLibraryName, kObrFullIdentityCreateOTRSessionWithWithFlagsSymbol},
         entry<weak_link::ObrFullIdentityCreateOTRSessionWithWithFlags>(
             obrelle::ObrFullIdentityCreateOTRSessionWithWithFlags)},
        {{kSecurityLibraryName, kOTRSessionSignAndProtectMessageSymbol},
         entry<weak_link::OTRSessionSignAndProtectMessage>(otr::OTRSessionSignAndProtectMessage)},
        {{kSecurityLibraryName, kOTRSessionVerifyAndExposeMessageSymbol},
         entry<weak_link::OTRSessionVerifyAndExposeMessage>(otr::OTRSessionVerifyAndExposeMessage)},
    };
}

std::mutex& tableLock() {
    static std::mutex lock;
    return lock;
}

Table& table() {
    static Table entries = builtInTable();
    return entries;
}

}  // namespace

std::any weakLinkFunction(std::string_view library, std::string_view symbol) {
    std::lock_guard lock(tableLock());
    auto it = table().find({std::string(library), std::string(symbol)});
    return it == table().end() ? std::any() : it->second;
}

void unbindWeakLinkFunctionForTesting(std::string_view library, std::string_view symbol) {
    std::lock_guard lock(tableLock());
    table().erase({std::string(library), std::string(symbol)});
}

void bindWeakLinkFunctionForTesting(std::string_view library, std::string_view symbol, std::any function) {
    std::lock_guard lock(tableLock());
    table()[{std::string(library), std::string(symbol)}] = std::move(function);
}

void resetWeakLinkFunctionsForTesting() {
    std::lock_guard lock(tableLock());
    table() = builtInTable();
}

}  // namespace svx::platform
