// What the card expects of each device command: its name, the presence and
// size of its buffers and whether it carries a count of returned bytes.
#pragma once

#include <cstdint>
#include <string>

namespace testkit {

struct CommandShape {
    uint32_t code;
    const char* name;
    uint32_t inSize;   // 0: no input; kVariableSize: any non-empty input
    uint32_t outSize;  // 0: no output
    bool bytesReturned;
};

constexpr uint32_t kVariableSize = 0xFFFFFFFFu;
// The plug-in's CA PMT buffer; no CA PMT it sends can be longer.
constexpr uint32_t kMaxCaPmtSize = 20000;

// Null for a code that is not one of the eleven commands.
const CommandShape* findCommand(uint32_t code);

// "QORLIX_IOCTL_CI_SEND_PMT", or "unknown command 0x12345678".
std::string commandName(uint32_t code);

}  // namespace testkit
