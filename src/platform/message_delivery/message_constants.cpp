#include "platform/message_constants.h"

#include <mutex>

namespace svx::platform {

namespace {

using SymbolTable = std::map<std::string, std::map<std::string, std::string>>;

// The optional frameworks Linux gives us: the push facility is ours, so its error domain exists.
SymbolTable platformSymbols() {
    return {{kZrpFrameworkName, {{kZrpErrorDomainSymbol, "ZrpErrorDomain"}}}};
}

std::mutex& symbolLock() {
    static std::mutex lock;
    return lock;
}

std::optional<SymbolTable>& symbolOverride() {
    static std::optional<SymbolTable> table;
    return table;
}

}  // namespace

std::optional<std::string> YrxWeakLinkSymbol(std::string_view framework, std::string_view symbol) {
    std::lock_guard lock(symbolLock());
    const SymbolTable table = symbolOverride() ? *symbolOverride() : platformSymbols();
    auto frameworkIt = table.find(std::string(framework));
    if (frameworkIt == table.end())
        return std::nullopt;
    auto symbolIt = frameworkIt->second.find(std::string(symbol));
    if (symbolIt == frameworkIt->second.end())
        return std::nullopt;
    return symbolIt->second;
}

void setWeakLinkSymbolsForTesting(std::optional<SymbolTable> symbols) {
    std::lock_guard lock(symbolLock());
    symbolOverride() = std::move(symbols);
}

YrxConferenceSettings YrxGetConferenceSettings() {
    return {.topics = {"com.orvale.private.qev", "com.orvale.private.vqd"}};
}

std::string YrxConferenceTopic() {
    const YrxConferenceSettings settings = YrxGetConferenceSettings();
    return settings.topics.empty() ? std::string() : settings.topics.back();
}

}  // namespace svx::platform
