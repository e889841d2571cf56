#include "graphics/efifb_options.h"

graphics_request_record graphics_request;
