// The first steps of both modes that run a child: the request line, the
// secret frame and the mode's validation.
#pragma once

#include "errors.h"
#include "protocol.h"
#include "secrets.h"

namespace orvik::broker {

struct ValidatedRun {
    BrokerRequest request;
    SecretMap secrets;
};

// Reads the request and the frame (the frame whatever kind of request the line
// held) and validates them for the mode; on failure everything read is
// released, secrets wiped.
Result<ValidatedRun> read_validated_request(BrokerMode mode);

}  // namespace orvik::broker
