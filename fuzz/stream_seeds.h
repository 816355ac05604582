// Seeds of the stream intake fuzzer: streams the test kit's generator and
// section builders write, each showing the intake one thing it must handle.
#pragma once

#include <vector>

#include "fuzz/seed_writer.h"

namespace zuvi_fuzz {

std::vector<Seed> StreamSeeds();

}  // namespace zuvi_fuzz
