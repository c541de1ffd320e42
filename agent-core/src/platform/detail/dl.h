#pragma once

// Reaching a function of a library loaded at run time (dlopen), for the optional desktop
// services (credential store, D-Bus) that a headless daemon must not link.

#include <dlfcn.h>

namespace zv::detail {

// Sets `out` to the symbol `name` of `lib`; false when the library has no such symbol.
template <class Fn>
bool resolve(void* lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(lib, name));  // NOLINT: the C way to reach a symbol
  return out != nullptr;
}

}  // namespace zv::detail
