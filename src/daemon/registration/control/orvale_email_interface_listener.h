// What the e-mail vetting interface tells the objects that listen to it. The operation has an
// empty default, so a listener implements it only when it reacts. Called on the main queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace svx {

class SVXOrvaleEmailInterface;
class SVXOrvaleRegistration;

class SVXOrvaleEmailInterfaceListener {
  public:
    virtual ~SVXOrvaleEmailInterfaceListener() = default;

    // The vetting e-mail for `email` arrived; `vettingToken` is none when the message carried no
    // token header. `registration` is the record the watch was started for.
    virtual void centerFoundEmail(SVXOrvaleEmailInterface& /*center*/, const std::string& /*email*/,
                                  const std::optional<std::string>& /*vettingToken*/,
                                  const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
};

}  // namespace svx
