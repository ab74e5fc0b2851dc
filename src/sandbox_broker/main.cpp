// orvik-sandbox-broker: chooses the mode, runs it, reports its outcome.
#include <cstdlib>

#include <unistd.h>

#include "errors.h"
#include "exec.h"
#include "ledger.h"
#include "protocol.h"
#include "relay.h"
#include "std_streams.h"

namespace {

void write_error_line(orvik::broker::ErrorCode code) {
    std::string line;
    line.reserve(orvik::broker::ERROR_LINE_PREFIX.size() + code.text.size() + 1);
    line.append(orvik::broker::ERROR_LINE_PREFIX);
    line.append(code.text);
    line.push_back('\n');
    (void)orvik::broker::write_stderr_line(line);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik::broker;
    const std::optional<BrokerMode> mode = parse_mode(argc, argv);
    if (!mode) _exit(USAGE_EXIT_CODE);
    prepare_standard_streams();

    Status outcome;
    switch (*mode) {
        case BrokerMode::Recover: outcome = run_recover(); break;
        case BrokerMode::StdioBroker: outcome = run_stdio_broker(); break;
        case BrokerMode::ExecSandbox: outcome = run_exec_sandbox(); break;
    }
    int exit_code = SUCCESS_EXIT_CODE;
    if (!outcome) {
        write_error_line(outcome.error());
        exit_code = FAILURE_EXIT_CODE;
    }
    standard_output().flush_at_exit();
    // Threads that are never joined (the input relay) may still be blocked in a
    // read; exit without waiting for them.
    std::exit(exit_code);
}
