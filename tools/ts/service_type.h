// What an SDT's service_type says a service is.
#pragma once

#include <cstdint>
#include <string>

namespace zuvi::ts {

// "digital television", "digital radio", "HEVC digital television"...;
// a value the table leaves reserved or to the user is named by its number.
std::string ServiceTypeName(uint8_t service_type);

}  // namespace zuvi::ts
