#pragma once
// Libraries opened at run time by file name, so that a program runs without an optional
// runtime (OpenCL) and finds out only when it asks for it.

#include <memory>
#include <string>

namespace orv::platform {

// The library called `file_name`, searched for as the system's loader searches; null when
// it cannot be opened. The library stays loaded while any copy of the handle lives.
std::shared_ptr<void> open_shared_library(const std::string& file_name);

// The address of `symbol` in an open library, or null when it has no such symbol.
void* shared_library_symbol(const std::shared_ptr<void>& library, const char* symbol);

}  // namespace orv::platform
