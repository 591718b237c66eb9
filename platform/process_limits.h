#pragma once
// Limits of the running process.

namespace orvel::platform {

// Raises the soft limit of open descriptors to the hard limit, so a server
// can hold as many connections as the system lets it. Returns the soft limit
// in force afterwards, or -1 when it cannot be read.
long RaiseDescriptorLimit();

}  // namespace orvel::platform
