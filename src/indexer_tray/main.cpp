// orvik-indexer-tray: keeps the desktop application's index fresh while the
// desktop application is not running.
#include <cstdio>
#include <string_view>
#include <vector>

#include "config.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/signals.h"
#include "runner.h"
#include "tray_ui.h"

namespace {

// Prints the message and a newline on stderr and hands back the code, so each failure in main is a
// single return; the precision form is needed because a string_view need not end in a NUL.
int fail(std::string_view message, int code) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return code;
}

bool console_ctrl_handler(orvik::platform::ConsoleEvent) noexcept {
    // The handler only raises CTRL_FLAG; the tray loop, or a supervisor given CTRL_FLAG as its
    // stop flag, notices it on its next poll and winds down.
    orvik::tray::CTRL_FLAG.store(1, std::memory_order_relaxed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik::tray;
    namespace platform = orvik::platform;

    std::vector<std::string_view> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    const auto options = parse_options(words);
    // Unusable options end with code 2; every later start-up failure ends with code 1.
    if (!options) return fail(MSG_COULD_NOT_START, 2);

    const std::string data_dir = resolve_data_dir(*options);
    platform::set_console_ctrl_handler(console_ctrl_handler, true);

    const auto exe = platform::current_executable_path();
    if (!exe) return fail(MSG_COULD_NOT_START, 1);
    const std::string folder = platform::parent_path(*exe);
    if (folder.empty()) return fail(MSG_WORKER_UNAVAILABLE, 1);
    auto worker = find_worker_executable(folder);
    if (!worker) return fail(MSG_WORKER_UNAVAILABLE, 1);

    SupervisorConfig config;
    config.data_dir = data_dir;
    config.worker_path = std::move(*worker);
    config.reconcile_interval = std::chrono::seconds(read_reconcile_interval());
    config.poll_interval = POLL_INTERVAL;
    config.stop_grace = STOP_GRACE;
    config.failure_backoff_base = FAILURE_BACKOFF_BASE;
    config.worker_state = new_shared_flag();
    config.paused = new_shared_flag();

    // Without the tray, the supervisor runs on this thread and stops on CTRL_FLAG; run_tray falls
    // back to the same when its interface cannot be built.
    const platform::Status result = options->no_tray ? run_supervisor(std::move(config), CTRL_FLAG)
                                                     : run_tray(std::move(config), data_dir, *exe);
    if (!result) return fail(MSG_COULD_NOT_START, 1);
    return 0;
}
