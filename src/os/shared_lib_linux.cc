/*
 * Wraps one dlopen handle and copies the loader's error text as soon as a call fails.
 */
#include <dlfcn.h>

#include "os/shared_lib.h"

namespace os {

SharedLib::~SharedLib() {
  if (handle_) dlclose(handle_);
}

bool SharedLib::Open(const char* name) {
  if (handle_) dlclose(handle_);
  handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : name;
    return false;
  }
  return true;
}

void* SharedLib::Symbol(const char* symbol) {
  if (!handle_) {
    error_ = "library not loaded";
    return nullptr;
  }
  // Clears an older message, so that the one read below belongs to this lookup.
  dlerror();
  void* p = dlsym(handle_, symbol);
  if (!p) {
    const char* e = dlerror();
    error_ = e ? e : symbol;
  }
  return p;
}

}  // namespace os
