#include "graphics/graphics_output.h"
