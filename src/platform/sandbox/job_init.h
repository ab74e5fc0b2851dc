// The first process of a job's PID namespace. The kernel gives that process
// duties no program expects to have: orphans become its children, and it
// cannot end itself with a signal. So the job's init stays behind in the
// broker's image, set up and confined like the command, and runs the command
// as its one child: it reaps every process that ends, passes on the signals it
// is sent, traces the job to answer its process creations (process_count.h), and
// ends with the command's own status as soon as the command ends, which ends
// the rest of the job with it. A command ended by a signal gives 128 + that
// signal, as a shell would report it.
#pragma once

#include <linux/filter.h>

#include <cstdint>

namespace orvik::platform::sandbox {

struct JobInit {
    // Live processes the job may hold besides the init; at or above
    // JOB_TASK_BACKSTOP the backstop alone counts and nothing is asked.
    std::uint32_t process_limit = 0;
    const sock_fprog* creation_filter = nullptr;
    // Descriptors only the command may keep (the broker's channel): closed
    // in the init once the command is forked.
    int channel = -1;
    // Runs in the command once its filter is in place, or with the errno of
    // the step that failed; it reports a failure itself and never returns.
    void (*command)(void* context, int setup_error) = nullptr;
    void* context = nullptr;
};

// Never returns; allocates nothing.
[[noreturn]] void run_job_init(const JobInit& init) noexcept;

}  // namespace orvik::platform::sandbox
