#include "platform/mail_search.h"

namespace svx::platform {

std::shared_ptr<MailSearch> MailSearch::lookup(std::string_view /*library*/) {
    // No mail store on Linux, so no library to find.
    return nullptr;
}

}  // namespace svx::platform
