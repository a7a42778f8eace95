// Moves stored messages from older store layouts into the current one.
#pragma once

namespace svx {

class SVXDMessageStoreMigrator {
  public:
    SVXDMessageStoreMigrator() = default;
    SVXDMessageStoreMigrator(const SVXDMessageStoreMigrator&) = delete;
    SVXDMessageStoreMigrator& operator=(const SVXDMessageStoreMigrator&) = delete;

    static SVXDMessageStoreMigrator& sharedInstance();

    // Bring the class A and the class C message databases up to the current migration version;
    // each can only be read once the device has been unlocked.
    void migrateClassA();
    void migrateClassC();
};

}  // namespace svx
