#pragma once
// Texts of many blocks, written on several threads in the order they will be read.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

// Writes the texts of `blocks` on the calling thread and up to `helpers` threads called
// `thread_name`, a few blocks to a job and at most a window of jobs' texts held at once, so
// that memory follows the window and not the span. `write_block(out, i)` appends the text of
// blocks[i] to its job's text. `take_window(texts)` gets the jobs' texts in the blocks' order,
// a run of them at a time as they are done, always on the calling thread, while the helpers
// write the texts after them; its first error stops the work and comes back.
Status write_block_texts(std::span<const Block> blocks, unsigned helpers, const std::string& thread_name,
                         const std::function<void(std::string& out, size_t index)>& write_block,
                         const std::function<Status(std::span<std::string> texts)>& take_window);

}  // namespace orv::chain
