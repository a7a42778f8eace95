// What the secure-element stack asks of its transport to an administration server, and how it finds
// the transport class in a loaded module (the exported NqfBrellominHTTPClass).
#pragma once

#include <optional>
#include <string>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::secureelement {

// Told of the default route's reachability; held by address, not retained.
class NqfBrellominAvailabilityObserver {
  public:
    virtual ~NqfBrellominAvailabilityObserver() = default;
    virtual void brellominAvailabilityDidChange(bool available) = 0;
};

// One connection per server and secure element.
class NqfBrellomin {
  public:
    virtual ~NqfBrellomin() = default;
    virtual int connect() = 0;
    virtual int disconnect() = 0;
    // Blocks until the server answered; the parsed reply (or nothing) goes to `outResponse`.
    virtual int performRequest(const std::string& path, const std::optional<platform::Value>& info,
                               std::optional<platform::Value>* outResponse) = 0;
};

// The class operations of a transport class.
struct NqfBrellominClass {
    bool (*isAvailable)();
    int (*registerForAvailabilityChanges)(NqfBrellominAvailabilityObserver* observer,
                                          platform::Queue* callbackQueue);
    int (*unregisterForAvailabilityChanges)(NqfBrellominAvailabilityObserver* observer);
    // A new connection object; the caller owns it.
    NqfBrellomin* (*initWithURL)(const std::string& url, const std::string& seid);
};

// The name a module exports its class under.
inline constexpr const char* kNqfBrellominHTTPClassSymbol = "NqfBrellominHTTPClass";
using NqfBrellominClassFunction = const NqfBrellominClass* (*)();

}  // namespace svx::secureelement
