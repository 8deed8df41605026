#include "orvd/daemon_environment.h"
#include "orvd/daemon_process.h"

int main(int argc, char** argv) {
  return orv::orvd::run_daemon_process(argc, argv, orv::orvd::daemon_environment());
}
