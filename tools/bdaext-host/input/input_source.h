// Where the host simulator's stream comes from: a regular file read as it
// is; standard input, a named pipe or a device read by a thread of its own;
// UDP datagrams, plain or RTP-wrapped. Every wait for data is bounded by the
// time-out and by an interrupt; the stream is read once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/ts/packet_reader.h"

namespace zuvi::host {

class InputSource : public ts::ByteSource {
public:
    // Read returned 0 because no data came within the time-out.
    virtual bool TimedOut() const { return false; }
    // A regular file: its end is the end of the stream.
    virtual bool Regular() const { return false; }
};

// `path`: a file, or "-" for standard input. Null with a message when it
// cannot be opened (the message includes the system's reason).
std::unique_ptr<InputSource> OpenStreamFile(const std::string& path, uint32_t timeout_ms,
                                            std::string& error);

// Datagrams to ADDRESS:PORT (a multicast group is joined). Null with a
// message when the socket cannot be bound.
std::unique_ptr<InputSource> OpenUdp(const std::string& address, uint32_t timeout_ms,
                                     std::string& error);

// The transport-stream payload of one datagram: an RTP header (version 2,
// its CSRCs and extension) is taken off when packets follow it.
std::span<const uint8_t> DatagramPayload(std::span<const uint8_t> datagram);

}  // namespace zuvi::host
