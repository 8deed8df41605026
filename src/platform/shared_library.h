#pragma once
// Libraries opened at run time by file name, so that a program runs without an optional
// runtime (OpenCL) and finds out only when it asks for it.

#include <memory>
#include <string>

namespace orv::platform {

// The library called `file_name`, searched for as the system's loader searches; null when
// it cannot be opened. Once opened it stays mapped for the life of the process: runtimes such
// as the OpenCL ICD loader keep process-wide tables that no unload gives back, so each
// unload and reload would leak them.
std::shared_ptr<void> open_shared_library(const std::string& file_name);

// The address of `symbol` in an open library, or null when it has no such symbol.
void* shared_library_symbol(const std::shared_ptr<void>& library, const char* symbol);

}  // namespace orv::platform
