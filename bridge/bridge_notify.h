// Tells the service manager how the bridge stands, over $NOTIFY_SOCKET (a datagram), when set.
#ifndef OSTREL_BRIDGE_NOTIFY_H
#define OSTREL_BRIDGE_NOTIFY_H

#include <string>

namespace bridge {

// Sends state ("READY=1", "STOPPING=1", ...) to $NOTIFY_SOCKET; nothing when it is unset.
// RELOADING=1 gets the MONOTONIC_USEC the manager asks with it. False when it could not go out.
bool notify(const std::string &state);

}  // namespace bridge

#endif
