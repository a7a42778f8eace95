// The data-migration host's migrator base class: after a system update the host loads each migrator
// module, makes its principal object and asks it for its estimate, its migration and its progress.
#pragma once

#include <string>

namespace svx::migrators {

class Telvane {
  public:
    virtual ~Telvane() = default;
    virtual std::string dataClassName() = 0;
    // Seconds the migration is expected to take.
    virtual float estimatedDuration() = 0;
    virtual bool performMigration() = 0;
    // From 0.0 to 1.0; -1.0 when the migrator does not report progress.
    virtual float migrationProgress() = 0;
};

// What a migrator module exports: a new principal object, owned by the caller.
inline constexpr const char* kTelvanePrincipalSymbol = "TelvaneCreatePrincipal";
using TelvanePrincipalFunction = Telvane* (*)();

}  // namespace svx::migrators

// The host's log function, exported by the host to its modules: level 3 errors … 7 debug.
extern "C" void HbqLog(int level, const char* category, const char* file, const char* function, int line,
                       const char* message);
