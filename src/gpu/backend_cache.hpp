#pragma once
// A process-wide slot holding one backend, created on first use and then
// shared. The lock is held for lookup and construction only.
//
// States: empty -> filled on the first successful construction; a GpuError
// from construction leaves it empty (the next call retries); any other
// exception escaping construction breaks the slot for good, and every later
// call fails with "<kind> backend mutex poisoned: <reason>".

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gpu/errors.hpp"

namespace lumo::gpu {

template <class Backend>
class BackendCache {
public:
    // kind names the slot in the poisoned message ("statevector", "density").
    explicit BackendCache(std::string kind) : kind_(std::move(kind)) {}

    template <class Make>
    std::shared_ptr<const Backend> get(Make&& make) {
        std::lock_guard lock(mutex_);
        if (poisoned_) {
            throw GpuError::other(kind_ + " backend mutex poisoned: " + *poisoned_);
        }
        if (backend_) return backend_;
        try {
            backend_ = make();
        } catch (const GpuError&) {
            throw;
        } catch (const std::exception& e) {
            poisoned_ = std::string("construction failed while holding the lock: ") + e.what();
            throw;
        } catch (...) {
            poisoned_ = "construction failed while holding the lock: (unknown failure)";
            throw;
        }
        return backend_;
    }

private:
    std::mutex mutex_;
    std::string kind_;
    std::shared_ptr<const Backend> backend_;
    std::optional<std::string> poisoned_;
};

}  // namespace lumo::gpu
