// Power assertions: a named hold that keeps the device awake while work runs, released when the
// holder lets go or when its time-out passes, whichever comes first.
//
// Linux gives a daemon no such hold to take: an assertion is only recorded, so that the state dump
// and tests can see what is held. It has no effect on the machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace svx::platform {

class PowerAssertion {
  public:
    // Takes the assertion `name` for at most `timeout` seconds; it is released when the last
    // reference goes.
    static std::shared_ptr<PowerAssertion> create(std::string name, double timeout);
    ~PowerAssertion();
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;

    const std::string& name() const { return m_name; }
    double timeout() const { return m_timeout; }

    // The names of the assertions held in the process now, one per assertion, in the order taken.
    static std::vector<std::string> heldAssertionNames();

  private:
    PowerAssertion(std::string name, double timeout);

    std::string m_name;
    double m_timeout;
};

}  // namespace svx::platform
