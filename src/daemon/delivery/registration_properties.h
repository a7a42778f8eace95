// The registration-property filters of one send: which devices of the destinations get the message,
// by the flags each device published in its client data, and which flags are only reported.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx {

class SVXPeerIDManager;

// Plain data. The lists are shared as given (a setter keeps the caller's array, no copy).
class SVXRegistrationProperties {
  public:
    using NameList = std::shared_ptr<const std::vector<std::string>>;

    const NameList& requireAll() const { return m_requireAll; }
    void setRequireAll(NameList names) { m_requireAll = std::move(names); }
    const NameList& lackAll() const { return m_lackAll; }
    void setLackAll(NameList names) { m_lackAll = std::move(names); }
    const NameList& interesting() const { return m_interesting; }
    void setInteresting(NameList names) { m_interesting = std::move(names); }

    // Whether any list holds at least one name.
    bool hasAnyProperty() const;

  private:
    NameList m_requireAll;
    NameList m_lackAll;
    NameList m_interesting;
};

// Property name -> the token URIs that have it, in the order the tokens were examined.
using SVXRegistrationPropertyMap = std::map<std::string, std::vector<std::string>>;

// The fan-out's per-token step: whether `pushToken` of `uri` passes `filters` (none: every token
// passes). Every list is walked to its end; the token URIs go to `propertyMap` when one is given.
// `tokenURI` is the token's own URI (SVXTokenURIForToken of token and URI).
bool SVXRegistrationPropertiesAllowToken(const SVXRegistrationProperties* filters, SVXPeerIDManager& peers,
                                         const std::string& uri, const platform::Value::Data& pushToken,
                                         const std::string& tokenURI, const std::string& fromURI,
                                         const std::string& service, SVXRegistrationPropertyMap* propertyMap);

}  // namespace svx
