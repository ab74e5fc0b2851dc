#include "parallel_walk.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvik::fs {

namespace {

class Scheduler {
public:
    Scheduler(const WalkerConfig& cfg, std::size_t workers) : cfg_(cfg), queues_(workers) {}

    void run(const std::function<std::unique_ptr<ParallelVisitor>()>& make_visitor) {
        root_fd_.reset(open_root_fd(cfg_));
        FolderTask root;
        pending_.store(1);
        push(0, std::move(root));
        std::vector<std::thread> threads;
        threads.reserve(queues_.size());
        std::exception_ptr failure;
        std::mutex failure_mu;
        auto worker = [this, &make_visitor, &failure, &failure_mu](std::size_t w) {
            try {
                std::unique_ptr<ParallelVisitor> visitor = make_visitor();
                work(w, *visitor);
                visitor->finish();
            } catch (...) {
                {
                    std::lock_guard lk(failure_mu);
                    if (!failure) failure = std::current_exception();
                }
                quit();
            }
        };
        for (std::size_t w = 0; w < queues_.size(); ++w) {
            try {
                threads.emplace_back(worker, w);
            } catch (const std::system_error&) {
                // Out of threads: the ones started share the work (any queue
                // can be stolen from), or the calling thread walks alone.
                break;
            }
        }
        if (threads.empty()) worker(0);
        for (auto& t : threads) t.join();
        // Folders left after a quit release what they hold while this lives.
        for (auto& q : queues_) q.tasks.clear();
        root_fd_.reset();
        if (failure) std::rethrow_exception(failure);
    }

private:
    struct Queue {
        std::mutex mu;
        std::deque<FolderTask> tasks;
    };

    void quit() {
        quit_.store(true);
        std::lock_guard lk(idle_mu_);
        idle_cv_.notify_all();
    }

    void push(std::size_t w, FolderTask task) {
        {
            std::lock_guard lk(queues_[w].mu);
            queues_[w].tasks.push_back(std::move(task));
            queued_.fetch_add(1);
        }
        if (sleepers_.load() > 0) {
            std::lock_guard lk(idle_mu_);
            idle_cv_.notify_one();
        }
    }

    // Own work from the back (depth first, warm caches); others' from the
    // front, where the shallowest folders with the most work below them wait.
    bool take(std::size_t w, FolderTask& out) {
        {
            Queue& q = queues_[w];
            std::lock_guard lk(q.mu);
            if (!q.tasks.empty()) {
                out = std::move(q.tasks.back());
                q.tasks.pop_back();
                queued_.fetch_sub(1);
                return true;
            }
        }
        for (std::size_t i = 1; i < queues_.size(); ++i) {
            Queue& q = queues_[(w + i) % queues_.size()];
            std::lock_guard lk(q.mu);
            if (!q.tasks.empty()) {
                out = std::move(q.tasks.front());
                q.tasks.pop_front();
                queued_.fetch_sub(1);
                return true;
            }
        }
        return false;
    }

    void work(std::size_t w, ParallelVisitor& visitor) {
        std::string path;
        FolderTask task;
        while (!quit_.load(std::memory_order_relaxed)) {
            if (take(w, task)) {
                if (!list(w, task, visitor, path)) quit();
                if (pending_.fetch_sub(1) == 1) {
                    std::lock_guard lk(idle_mu_);
                    idle_cv_.notify_all();
                }
                continue;
            }
            std::unique_lock lk(idle_mu_);
            sleepers_.fetch_add(1);
            idle_cv_.wait(lk, [this] { return quit_.load() || pending_.load() == 0 || queued_.load() > 0; });
            sleepers_.fetch_sub(1);
            if (quit_.load() || pending_.load() == 0) break;
        }
    }

    static void set_path(std::string& path, const std::string& root, std::string_view rel) {
        path.assign(root);
        if (!rel.empty()) {
            if (path.empty() || path.back() != '/') path.push_back('/');
            path.append(rel);
        }
    }

    // Lists one folder and visits its entries; false when the visitor quits.
    bool list(std::size_t w, const FolderTask& task, ParallelVisitor& visitor, std::string& path) {
        const bool is_root = task.parent_ignore == nullptr && task.rel.empty();
        if (is_root) {
            if (visitor.visit(WalkEntry{cfg_.root, {}, {}, EntryType::Dir, 0, -1}) == WalkControl::Quit)
                return false;
            if (!may_enter(0, cfg_.depth_limit)) return true;
        }
        int err = 0;
        auto listing = list_folder(cfg_, is_root ? -1 : root_fd_.get(), task, err);
        if (!listing) {
            set_path(path, cfg_.root, task.rel);
            return visitor.visit(WalkError{err, path}) != WalkControl::Quit;
        }
        const std::uint64_t depth = task.depth + 1;
        const int dir_fd = listing->fd.get();
        // Shared by the child folders waiting to be opened, so that each opens
        // by its name here and a deep tree never needs its whole path; taken
        // at the first child, and only while few are held.
        std::shared_ptr<const platform::UniqueFd> held;
        bool may_hold = true;
        std::string rel;
        for (const FolderEntry& entry : listing->entries) {
            if (quit_.load(std::memory_order_relaxed)) return true;
            rel.assign(task.rel);
            if (!rel.empty()) rel.push_back('/');
            rel.append(entry.name);
            set_path(path, cfg_.root, rel);
            const WalkItem it = entry_item(path, rel, entry, depth, dir_fd);
            if (!it.ok()) {
                if (visitor.visit(it) == WalkControl::Quit) return false;
                continue;
            }
            const Verdict v = judge_entry(cfg_, *listing, rel, entry, depth);
            if (v == Verdict::Drop) continue;
            if (visitor.visit(it) == WalkControl::Quit) return false;
            if (v != Verdict::YieldAndEnter) continue;
            FolderTask child;
            child.rel = rel;
            child.depth = depth;
            child.parent_ignore = listing->ignore;
            // A non-null parent context marks every task but the root's.
            if (!child.parent_ignore) child.parent_ignore = IgnoreContext::none();
            if (!held && may_hold) {
                may_hold = false;
                if (held_fds_.fetch_add(1) < held_fd_limit_) {
                    held = std::shared_ptr<const platform::UniqueFd>(
                        new platform::UniqueFd(std::move(listing->fd)), [this](const platform::UniqueFd* f) {
                            delete f;
                            held_fds_.fetch_sub(1);
                        });
                } else {
                    held_fds_.fetch_sub(1);
                }
            }
            child.parent_fd = held;
            pending_.fetch_add(1);
            push(w, std::move(child));
        }
        return true;
    }

    const WalkerConfig& cfg_;
    std::vector<Queue> queues_;
    platform::UniqueFd root_fd_;
    // Open folders held for their waiting children (the others open by
    // their path below the root).
    std::size_t held_fd_limit_ = walk_fd_budget();
    std::atomic<std::size_t> held_fds_{0};
    std::atomic<bool> quit_{false};
    std::atomic<std::size_t> pending_{0};  // folders queued or being listed
    std::atomic<std::size_t> queued_{0};   // folders waiting in a queue
    std::atomic<int> sleepers_{0};
    std::mutex idle_mu_;
    std::condition_variable idle_cv_;
};

}  // namespace

void walk_parallel(const WalkerConfig& cfg,
                   const std::function<std::unique_ptr<ParallelVisitor>()>& make_visitor) {
    Scheduler(cfg, std::clamp<std::size_t>(cfg.threads, 1, MAX_WALK_THREADS)).run(make_visitor);
}

}  // namespace orvik::fs
