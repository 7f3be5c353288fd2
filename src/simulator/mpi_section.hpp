#pragma once
// One collective call on the MPI world, as run and gradient make it (MPI
// builds only): refused before MPI is touched when the process was not
// started by an MPI launcher, the world held for the call, MPI failures
// reported as core::UserError, and an unexpected failure marking the world
// broken, since another process may be left waiting on this one.

#include <exception>
#include <mutex>
#include <string>

#include "core/errors.hpp"
#include "mpi/world.hpp"

namespace lumo::simulator {

// `refusal`: the text outside an MPI launch; `broken`: what prefixes an
// unexpected error's text when the world is marked broken.
template <class Body>
auto run_mpi_section(const std::string& refusal, const std::string& broken, Body&& body) {
    if (!mpi::launched_by_mpi_launcher()) throw core::UserError(refusal);
    std::lock_guard guard(mpi::world_lock());
    try {
        mpi::world();
        mpi::begin_section();
    } catch (const mpi::MpiError& e) {
        throw core::UserError(e.what());
    }
    try {
        return body();
    } catch (const mpi::MpiError& e) {
        throw core::UserError(e.what());
    } catch (const core::UserError&) {
        throw;  // decided alike on every process before any exchange
    } catch (const core::StateTooLargeError&) {
        throw;  // decided before any exchange; hosts with less memory refuse first
    } catch (const core::InternalFault&) {
        throw;  // every process meets the same step
    } catch (const std::exception& e) {
        mpi::mark_broken(broken + e.what());
        throw;
    }
}

}  // namespace lumo::simulator
