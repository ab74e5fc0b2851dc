// The tool-server mode: one tool server in the sandbox, its standard streams relayed.
#pragma once

#include "errors.h"

namespace orvik::broker {

// "--stdio-broker-v2": success once the child has ended and the sandbox is
// torn down, or the first error code.
Status run_stdio_broker();

}  // namespace orvik::broker
