#include "desktop/gpu/gpu_miner.h"
