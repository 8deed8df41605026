#pragma once
// What the block journal harnesses share: their regtest configuration, and the input as a file
// the readers under test can open (a memory file holding the bytes).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "config/config.h"

namespace orv::fuzz {

// Regtest with the genesis block the seed journals start with.
inline const config::Config& journal_fuzz_config() {
  static const config::Config config = [] {
    config::Config c;
    c.network.name = "regtest";
    c.consensus.version = 1;
    c.consensus.genesis_time = 1'700'000'000;
    c.consensus.genesis_bits = "0x207fffff";
    return c;
  }();
  return config;
}

// A memory file holding `data`, open for reading at its start; -1 when it could not be made.
inline int memory_file_of(const uint8_t* data, size_t size) {
  const int fd = memfd_create("journal", 0);
  if (fd < 0) return -1;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written != size || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orv::fuzz
