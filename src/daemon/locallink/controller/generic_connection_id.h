// The name of a client connection over the local link: account, service and stream name. It keys
// a device's connections by ID; copies share one immutable record, so a copy is the same object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace svx {

class SVXGenericConnectionID {
  public:
    static SVXGenericConnectionID idWithAccount(std::string account, std::string service, std::string name);
    SVXGenericConnectionID(std::string account, std::string service, std::string name);

    const std::string& account() const { return m_record->account; }
    const std::string& service() const { return m_record->service; }
    const std::string& name() const { return m_record->name; }
    // hash(account) ^ hash(service) ^ hash(name), made once at creation.
    std::uint32_t hash() const { return m_record->hash; }

    // The three texts compared byte by byte (so case counts).
    bool isEqual(const SVXGenericConnectionID& other) const;
    bool operator==(const SVXGenericConnectionID& other) const { return isEqual(other); }
    // An order for ordered maps: by hash first, then by the texts.
    bool operator<(const SVXGenericConnectionID& other) const;

    // "SVXGenericConnectionID[account,service,name] @<record> (<hash>)"
    std::string description() const;

  private:
    struct Record {
        std::string account;
        std::string service;
        std::string name;
        std::uint32_t hash;
    };
    std::shared_ptr<const Record> m_record;
};

}  // namespace svx

template <>
struct std::hash<svx::SVXGenericConnectionID> {
    std::size_t operator()(const svx::SVXGenericConnectionID& id) const noexcept { return id.hash(); }
};
