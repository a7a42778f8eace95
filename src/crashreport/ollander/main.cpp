// Ollander: the crash-log folders, the general log's headers and the restart record, once at boot.
#include "crashreport/crash_log_housekeeping.h"

int main() {
    return svx::crashreport::CrashLogHousekeeping::run();
}
