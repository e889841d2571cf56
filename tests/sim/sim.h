// Everything a host test needs of the simulated machine.
#pragma once

#include "tests/sim/fake_cpu.h"
#include "tests/sim/fake_image.h"
#include "tests/sim/firmware.h"
#include "tests/sim/text.h"
