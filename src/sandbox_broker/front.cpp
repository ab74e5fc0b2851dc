/*
 * Reads the request line, then the secret frame, then validates both for the mode. If the line
 * fails to read, the function returns before the frame is read. The secrets are moved into the
 * result only after validation passes.
 */
#include "front.h"

#include "validation.h"

namespace orvik::broker {

Result<ValidatedRun> read_validated_request(BrokerMode mode) {
    ORVIK_ASSIGN_OR_RETURN(BrokerRequest request, read_request());
    ORVIK_ASSIGN_OR_RETURN(SecretMap secrets, read_secret_frame());
    // the map wipes itself on the way out
    ORVIK_RETURN_IF_ERROR(mode == BrokerMode::StdioBroker ? validate_launch_request(request, secrets)
                                                          : validate_exec_request(request, secrets));
    return ValidatedRun{std::move(request), std::move(secrets)};
}

}  // namespace orvik::broker
