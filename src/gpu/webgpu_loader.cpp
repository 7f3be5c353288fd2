/*
 * Opens the WebGPU shared library once per process and resolves each function listed in
 * LUMO_WEBGPU_FUNCTIONS into a WebGpuApi table. load tries each path from candidates in turn, then
 * looks up every symbol. loaded caches that single result, and webgpu_api and webgpu_load_failure
 * both read from it, so whichever is called first does the loading.
 */
#include "gpu/webgpu_loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#ifndef LUMO_WEBGPU_LIBRARY
#define LUMO_WEBGPU_LIBRARY "/usr/local/lib/morva-sim/libwebgpu_wrapper.so"
#endif

namespace lumo::gpu {

namespace {

struct Loaded {
    WebGpuApi api;
    bool ok = false;
    std::string failure;
};

std::vector<std::string> candidates() {
    const char* env = std::getenv("MORVA_SIM_WEBGPU_LIB");
    // A set, non-empty variable replaces both defaults rather than being tried ahead of them.
    if (env != nullptr && *env != '\0') return {env};
    return {LUMO_WEBGPU_LIBRARY, "libwebgpu_wrapper.so"};
}

Loaded load() {
    Loaded out;
    void* lib = nullptr;
    for (const std::string& path : candidates()) {
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) break;
        const char* why = dlerror();
        if (!out.failure.empty()) out.failure += "; ";
        // Each failed path appends its dlerror text, joined by "; ", so the failure message lists
        // every attempt in order.
        out.failure += why != nullptr ? why : path + ": cannot be opened";
    }
    if (lib == nullptr) return out;
    // Errors from the earlier paths no longer apply once one path opens.
    out.failure.clear();
#define LUMO_WEBGPU_RESOLVE(name)                                              \
    out.api.name = reinterpret_cast<WGPUProc##name>(dlsym(lib, "wgpu" #name)); \
    if (out.api.name == nullptr) {                                             \
        out.failure = "symbol wgpu" #name " missing";                          \
        return out;                                                            \
    }
    LUMO_WEBGPU_FUNCTIONS(LUMO_WEBGPU_RESOLVE)
#undef LUMO_WEBGPU_RESOLVE
    out.ok = true;
    return out;
}

const Loaded& loaded() {
    // Never destroyed: backends cached for the process may still release
    // objects through these entry points during exit.
    static const Loaded* instance = new Loaded(load());
    return *instance;
}

}  // namespace

const WebGpuApi* webgpu_api() {
    const Loaded& l = loaded();
    return l.ok ? &l.api : nullptr;
}

const std::string& webgpu_load_failure() { return loaded().failure; }

}  // namespace lumo::gpu
