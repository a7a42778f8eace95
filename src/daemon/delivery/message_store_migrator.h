// Moves stored messages from older store layouts into the current one.
#pragma once

namespace svx {

class SVXDMessageStoreMigrator {
  public:
    SVXDMessageStoreMigrator() = default;
    SVXDMessageStoreMigrator(const SVXDMessageStoreMigrator&) = delete;
    SVXDMessageStoreMigrator& operator=(const SVXDMessageStoreMigrator&) = delete;

    static SVXDMessageStoreMigrator& sharedInstance();
};

}  // namespace svx
