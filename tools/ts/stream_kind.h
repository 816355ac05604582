// What an elementary stream of a PMT carries, by its type and descriptors.
#pragma once

#include <string>

#include "tools/ts/tables.h"

namespace zuvi::ts {

enum class StreamKind { Video, Audio, Other };

const char* StreamKindName(StreamKind kind);
StreamKind ClassifyStream(const PmtStream& stream);

// What the stream carries, by its type and descriptors: "MPEG-2 video",
// "H.264", "HEVC", "AAC", "AC-3", "teletext", "DVB subtitles"...
std::string StreamTypeName(const PmtStream& stream);

// The first language of the stream's ISO 639 language descriptor, three
// characters; empty when it has none or the descriptor is malformed.
std::string StreamLanguage(const PmtStream& stream);

}  // namespace zuvi::ts
