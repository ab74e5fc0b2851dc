// The walk of discovery on several threads: folders are the unit of work, and
// an idle thread steals the shallowest waiting folder of another thread, so
// one deep folder does not leave the others idle.
#pragma once

#include <functional>
#include <memory>

#include "walker.h"

namespace orvik::fs {

// One per worker thread; used only by that thread.
class ParallelVisitor {
public:
    virtual ~ParallelVisitor() = default;
    // Quit stops every thread as soon as it finishes its current entry.
    virtual WalkControl visit(const WalkItem& item) = 0;
    // Called on the worker's thread when its walk ends, also after a quit, to
    // hand over what it gathered; a failure here fails the walk.
    virtual void finish() {}
};

// More threads than this only add start-up cost: a caller's larger count is
// held to it rather than letting it exhaust the process.
inline constexpr std::size_t MAX_WALK_THREADS = 256;

// Yields the root, then every entry the walker settings let through and the
// walk errors, each once, on cfg.threads threads (at least one); returns when
// every thread has ended and released its visitor.
void walk_parallel(const WalkerConfig& cfg,
                   const std::function<std::unique_ptr<ParallelVisitor>()>& make_visitor);

}  // namespace orvik::fs
