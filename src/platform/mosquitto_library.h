// The push client library (libmosquitto, and libssl under it), loaded when the process first calls
// it instead of by the dynamic loader at every start: a daemon answers its first client long before
// its push connection starts, and a process with no push broker configured never calls it. It is
// loaded from the fixed path of the library the build found (SVX_LIBMOSQUITTO_PATH), never through
// a search path the environment could steer.
//
// The program keeps calling the library's own functions (<mosquitto.h>): the platform library
// defines those it uses, each passing the call on to the loaded library. When the library cannot
// be loaded (logged once), each fails as the library does for a client it cannot make: no client,
// MOSQ_ERR_NOT_SUPPORTED, nothing done.
#pragma once

namespace svx::platform {

class MosquittoLibrary {
  public:
    // Loads the library now, when it is not yet; false when it cannot be. Any thread may call.
    static bool load();
};

}  // namespace svx::platform
