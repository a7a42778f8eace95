// The accounts' road out: every send of an account (its send parameters) enters here, to be
// turned into one push message per destination token.
//
// So far no transport is reachable from here: a send is logged, counted and completed as not
// sent, so that callers see the same callbacks they will once the delivery controller is in place.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/send_parameters.h"

namespace svx {

class SVXDAccountSendPath {
  public:
    SVXDAccountSendPath() = default;
    SVXDAccountSendPath(const SVXDAccountSendPath&) = delete;
    SVXDAccountSendPath& operator=(const SVXDAccountSendPath&) = delete;

    static SVXDAccountSendPath& sharedInstance();

    // Any thread. Runs the will-send block, then the completion (not sent, with an error).
    void sendMessageWithSendParameters(const SVXSendParameters& parameters);
    std::uint64_t sendCount() const { return m_sends.load(); }

  private:
    std::atomic<std::uint64_t> m_sends{0};
};

}  // namespace svx
