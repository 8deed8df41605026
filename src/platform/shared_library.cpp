/*
 * Wraps the system's loader: the shared handle calls dlclose once its last owner lets go.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace orv::platform {

std::shared_ptr<void> open_shared_library(const std::string& file_name) {
  // RTLD_NOW makes unresolved functions fail the open rather than a later call.
  void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return nullptr;
  return std::shared_ptr<void>(handle, [](void* h) { ::dlclose(h); });
}

void* shared_library_symbol(const std::shared_ptr<void>& library, const char* symbol) {
  if (!library) return nullptr;
  return ::dlsym(library.get(), symbol);
}

}  // namespace orv::platform
