// A libseccomp filter as a BPF program that a child can load without
// allocating.
#pragma once

#include <linux/filter.h>
#include <seccomp.h>

#include <vector>

namespace orvik::platform::sandbox {

// A filter's program and the descriptor seccomp(2) takes, which points into it.
struct FilterProgram {
    std::vector<sock_filter> code;
    sock_fprog program{};
    bool ok = false;
};

// Exports the filter into `out`; ok tells whether it could be.
void export_filter_program(scmp_filter_ctx ctx, FilterProgram& out);

}  // namespace orvik::platform::sandbox
