// The metrics values of server result codes and registration errors live with the registration
// control code, below both centers that report them.
#pragma once

#include "daemon/registration/control/registration_metrics_codes.h"
