// pruvelt: turns the hang spool's files into stackshot reports, then exits.
#include "crashreport/hang_spool_processor.h"

int main() {
    return svx::crashreport::HangSpoolProcessor::run();
}
