// What an elementary stream of a PMT carries, by its type and descriptors.
#pragma once

#include <string>
#include <vector>

#include "tools/ts/tables.h"

namespace zuvi::ts {

enum class StreamKind { Video, Audio, Other };

const char* StreamKindName(StreamKind kind);
StreamKind ClassifyStream(const PmtStream& stream);

// What the stream carries, by its type and descriptors: "MPEG-2 video",
// "H.264", "HEVC", "AAC", "AC-3", "teletext", "DVB subtitles"...
std::string StreamTypeName(const PmtStream& stream);

// The languages of the stream's ISO 639 language, teletext and subtitling
// descriptors, three letters each, each once, in descriptor order; a
// malformed descriptor gives none.
std::vector<std::string> StreamLanguages(const PmtStream& stream);
// The first of them; empty when there is none.
std::string StreamLanguage(const PmtStream& stream);

}  // namespace zuvi::ts
