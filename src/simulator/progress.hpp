#pragma once
// Optional progress of a long run, for a command line that shows how far it
// got. Absent by default; a run without a hook pays one null test per
// top-level instruction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

namespace lumo::simulator {

// Called with (operations done, operations in the whole run). An operation is
// one top-level instruction of one shot, so a per-shot run has shots times the
// instruction count. Calls may come from several threads at once; the hook may
// throw to abandon the run, which then unwinds like any failed run.
using ProgressHook = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A hook's exception on its way out of a run. Paths that translate failures
// into their own error type (the GPU's) pass it on untouched; the engine's
// entry rethrows the hook's own exception.
struct ProgressCancelled {
    std::exception_ptr cause;
};

// Counts operations and calls the hook at most about ten times a second, and
// once more when the last operation is done.
class ProgressMeter {
public:
    ProgressMeter(const ProgressHook& hook, std::uint64_t total)
        : hook_(hook), total_(total), start_(Clock::now()), last_call_(0) {}

    void add(std::uint64_t n = 1) {
        const std::uint64_t before = done_.fetch_add(n, std::memory_order_relaxed);
        const std::uint64_t done = before + n;
        // Reading the clock costs more than counting, so it is read once per
        // 16 operations.
        if (done != total_ && before / 16 == done / 16) return;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        std::int64_t last = last_call_.load(std::memory_order_relaxed);
        if (done != total_ && now - last < kIntervalMs) return;
        // One thread per interval reports; the others go on.
        if (!last_call_.compare_exchange_strong(last, now, std::memory_order_relaxed) && done != total_) return;
        try {
            hook_(done, total_);
        } catch (...) {
            throw ProgressCancelled{std::current_exception()};
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t kIntervalMs = 100;

    const ProgressHook& hook_;
    const std::uint64_t total_;
    const Clock::time_point start_;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::int64_t> last_call_;
};

}  // namespace lumo::simulator
