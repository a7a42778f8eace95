// The table of request classes: one row per class of the identity-server and push request family,
// kept as one declaration (request_class_table.cpp). A class takes its row in its constructor
// (SVXRequestClassRow("SVXFooMessage")) and its hooks answer from it: bag key, command numbers,
// time-out, flags. A new class adds its row there, and its factory once it exists.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/svx_base_message.h"

namespace svx {

struct SVXRequestClassEntry {
    platform::MessageClassTraits traits;
    // Makes a plainly constructed object of the class; none until the class is built.
    std::shared_ptr<platform::SVXBaseMessage> (*make)() = nullptr;
};

// Every row, in the order of the family's table.
std::span<const SVXRequestClassEntry> SVXRequestClassTable();
// The row of `className`; ends the process when there is none (a class without a row is a
// programming error, caught by the first test that builds it).
const platform::MessageClassTraits& SVXRequestClassRow(std::string_view className);
// A plainly constructed object of `className`; none for a class without a row or a factory.
std::shared_ptr<platform::SVXBaseMessage> SVXMakeRequestOfClass(std::string_view className);

}  // namespace svx
