#include "desktop/gpu/gpu_selection.h"
