/*
 * Opens whatever the simulator reads its stream from: standard input, a regular file, a pipe or
 * other special file, or a UDP socket. Regular files are read directly; the rest may block without
 * end, so a detached thread runs Pump, which appends to a Channel that ThreadedSource empties
 * under a timeout. Both sides share ownership of the Channel and touch its fields only under its
 * mutex: `ended` and `failed` tell the reader about the thread, `abandoned` tells the thread that
 * the reader is gone. The open functions return null and fill `error` when they fail up front.
 */
#include "tools/bdaext-host/input/input_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "sim/tk_lock.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/cli/options.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#endif

namespace zuvi::host {

namespace {

// What the reading thread may hold before it waits for the simulator.
constexpr size_t kMaxBuffered = 4 * 1024 * 1024;
// Also the size of the buffer a datagram is received into: 64 KiB holds the largest UDP payload,
// and a smaller one would cut long datagrams.
constexpr size_t kChunk = 64 * 1024;

// Shared by the simulator and the thread that reads: the thread may still be
// blocked in a read when the simulator is done, so it owns a share.
struct Channel {
    testkit::TkMutex mutex;
    testkit::TkCondition changed;
    std::vector<uint8_t> data;
    // Bytes before `head` are already taken, so what is unread is data.size() - head, not
    // data.size().
    size_t head = 0;
    // No more will be appended, though unread bytes may still be waiting in `data`.
    bool ended = false;
    bool failed = false;
    bool abandoned = false;
};

// Reads a chunk into buf, blocking; returns the bytes read, 0 at the end, -1 on failure.
using Producer = std::function<long(uint8_t* buf, size_t size)>;

// The thread's loop: produce without the lock, append under it, then hold back while the buffer is
// full. The lock must not be held across produce, or a blocked read would keep the simulator from
// timing out.
void Pump(const std::shared_ptr<Channel>& channel, const Producer& produce) {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
        {
            testkit::TkLockGuard held(channel->mutex);
            if (channel->abandoned) return;
        }
        const long n = produce(buf.data(), buf.size());
        testkit::TkLockGuard held(channel->mutex);
        // Sets both fields under one lock, so the reader never sees the end without knowing
        // whether it was a failure.
        if (n <= 0) {
            channel->ended = true;
            channel->failed = n < 0;
            channel->changed.notifyAll();
            return;
        }
        channel->data.insert(channel->data.end(), buf.begin(), buf.begin() + n);
        channel->changed.notifyAll();
        // The limit is tested after the append, so the unread part can pass 4 MiB by up to one
        // chunk. The wait has a time limit because Take does not notify on every read: room may
        // appear without a signal and is then found when the wait runs out.
        while (!channel->abandoned && channel->data.size() - channel->head >= kMaxBuffered) {
            channel->changed.waitFor(held, 100, [&] {
                return channel->abandoned || channel->data.size() - channel->head < kMaxBuffered;
            });
        }
        if (channel->abandoned) return;
    }
}

// The thread is left to end by itself: it may be blocked in a read nobody
// can interrupt, and the process may end before it does.
void StartDetached(std::function<void()> body) {
#ifdef _WIN32
    // The thread parameter is a single pointer, so the callable goes on the heap. The thread takes
    // ownership and frees it after the run; only if no thread was made is it freed here.
    auto* heap = new std::function<void()>(std::move(body));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(p));
            (*own)();
            return 0;
        },
        heap, 0, nullptr);
    if (thread == nullptr) {
        delete heap;
        return;
    }
    // Gives up the handle only; the thread runs on.
    CloseHandle(thread);
#else
    std::thread(std::move(body)).detach();
#endif
}

// The reading side of a Channel. `on_close` runs in the destructor and is meant to break off a
// read the thread may be blocked in.
class ThreadedSource final : public InputSource {
public:
    ThreadedSource(uint32_t timeout_ms, std::function<void()> on_close = {})
        : channel_(std::make_shared<Channel>()),
          timeout_ms_(timeout_ms),
          on_close_(std::move(on_close)) {}
    // The flag is seen only between reads, so it cannot wake a thread blocked in produce;
    // on_close_ does that where the source has a way. Without one the thread lingers until its
    // read returns, keeping the Channel alive by its own share.
    ~ThreadedSource() override {
        {
            testkit::TkLockGuard held(channel_->mutex);
            channel_->abandoned = true;
            channel_->changed.notifyAll();
        }
        if (on_close_) on_close_();
    }

    // `finish` runs on the thread once it stops reading.
    void Start(Producer produce, std::function<void()> finish = {}) {
        // The thread gets a copy of the shared pointer and never `this`, since it can outlive the
        // ThreadedSource.
        std::shared_ptr<Channel> channel = channel_;
        StartDetached([channel, produce = std::move(produce), finish = std::move(finish)] {
            Pump(channel, produce);
            if (finish) finish();
        });
    }

    // Waits until there are bytes or the end is known. A return of 0 is told apart by the flags:
    // TimedOut when nothing came in time, Failed when the thread's read failed, otherwise the end
    // or an interrupt.
    size_t Read(uint8_t* dst, size_t size) override {
        testkit::TkLockGuard held(channel_->mutex);
        Channel& c = *channel_;
        const bool ready = WaitOrInterrupt(c.changed, held, timeout_ms_,
                                           [&] { return c.head < c.data.size() || c.ended; });
        if (!ready) {
            timed_out_ = !Interrupted();
            return 0;
        }
        const size_t n = Take(dst, size);
        // Failure is reported only once the buffer is empty, so bytes that arrived before it are
        // still delivered.
        if (n == 0) failed_ = c.failed;
        return n;
    }
    // Never waits: 0 means nothing is there at the moment, not that the stream has ended.
    size_t ReadNow(uint8_t* dst, size_t size) override {
        testkit::TkLockGuard held(channel_->mutex);
        return Take(dst, size);
    }
    bool Failed() const override { return failed_; }
    bool TimedOut() const override { return timed_out_; }

private:
    // What the thread has brought, up to size; the channel's lock is held.
    size_t Take(uint8_t* dst, size_t size) {
        Channel& c = *channel_;
        const size_t n = std::min(size, c.data.size() - c.head);
        if (n == 0) return 0;
        std::memcpy(dst, c.data.data() + c.head, n);
        c.head += n;
        // Erasing moves the unread rest to the front, so it is done only after 1 MiB (a quarter of
        // the limit) has been taken, not on each read. This is also where a thread waiting for
        // room is woken.
        if (c.head >= kMaxBuffered / 4) {
            c.data.erase(c.data.begin(), c.data.begin() + static_cast<ptrdiff_t>(c.head));
            c.head = 0;
            c.changed.notifyAll();
        }
        return n;
    }

    std::shared_ptr<Channel> channel_;
    const uint32_t timeout_ms_;
    std::function<void()> on_close_;
    bool timed_out_ = false;
    bool failed_ = false;
};

// What is there, up to size: a pipe gives what was written so far.
long ReadSome(int fd, uint8_t* buf, size_t size) {
    for (;;) {
#ifdef _WIN32
        const int n = _read(fd, buf, static_cast<unsigned>(size));
#else
        const ssize_t n = read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
#endif
        return static_cast<long>(n);
    }
}

int OpenForReading(const std::string& path) {
#ifdef _WIN32
    return _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

void CloseFd(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
}

// Read on the caller's own thread and without a timeout.
class RegularFile final : public InputSource {
public:
    bool Open(const std::string& path, std::string& error) { return file_.Open(path, error); }
    size_t Read(uint8_t* dst, size_t size) override { return file_.Read(dst, size); }
    bool Failed() const override { return file_.Failed(); }
    bool Regular() const override { return true; }

private:
    ts::FileSource file_;
};

}  // namespace

std::unique_ptr<InputSource> OpenStreamFile(const std::string& path, uint32_t timeout_ms,
                                            std::string& error) {
    // Descriptor 0 belongs to the process, so no finish function is given to close it.
    if (path == "-") {
        auto source = std::make_unique<ThreadedSource>(timeout_ms);
        source->Start([](uint8_t* buf, size_t size) { return ReadSome(0, buf, size); });
        return source;
    }
    std::error_code why;
    // This overload reports trouble through `why` and does not throw; a path that is not there
    // falls to the exists test below. Links are followed, so a link to a regular file counts as
    // one.
    const std::filesystem::file_status status = std::filesystem::status(path, why);
    if (std::filesystem::is_directory(status)) {
        error = path + " is a directory";
        return nullptr;
    }
    if (!std::filesystem::exists(status)) {
        error = "cannot open " + path + ": " + std::strerror(ENOENT);
        return nullptr;
    }
    if (std::filesystem::is_regular_file(status)) {
        auto file = std::make_unique<RegularFile>();
        if (!file->Open(path, error)) return nullptr;
        return file;
    }
    // A pipe's open waits for its writer: the thread does that too.
    auto source = std::make_unique<ThreadedSource>(timeout_ms);
    // Shared by the reading and the finishing function, so the second closes what the first
    // opened. As the opening happens on the thread, its failure comes out later through Failed()
    // and not through `error`.
    auto fd = std::make_shared<int>(-1);
    source->Start(
        [path, fd](uint8_t* buf, size_t size) -> long {
            if (*fd < 0) *fd = OpenForReading(path);
            return *fd < 0 ? -1 : ReadSome(*fd, buf, size);
        },
        [fd] {
            if (*fd >= 0) CloseFd(*fd);
        });
    return source;
}

// Strips an RTP header where there is one. Data that starts with a sync byte, is under 12 bytes,
// lacks version 2 or shows no packet start after the header is returned whole. A first byte of
// 0x80 means a plain 12-byte header: of 1328 bytes, the last 1316 remain, seven packets of 188.
std::span<const uint8_t> DatagramPayload(std::span<const uint8_t> d) {
    if (d.empty() || d[0] == ts::kSyncByte || d.size() < 12 || (d[0] >> 6) != 2) return d;
    size_t at = 12 + 4 * static_cast<size_t>(d[0] & 0x0F);
    if ((d[0] & 0x10) != 0 && at + 4 <= d.size()) {
        // The extension's length counts 32-bit words after its own 4 bytes. With a first byte of
        // 0x92 there are two extra sources, so `at` is 12 + 8 = 20, and a length of 1 moves it to
        // 20 + 4 + 4 = 28.
        at += 4 + 4 * static_cast<size_t>((d[at + 2] << 8) | d[at + 3]);
    }
    // With the P bit, the last byte counts the padding bytes at the end, itself included.
    size_t end = d.size();
    // A padding count of 0, or one larger than what follows the header, is ignored, which keeps
    // `end` from falling below `at`.
    if ((d[0] & 0x20) != 0 && d.back() != 0 && d.back() <= end - std::min(at, end)) {
        end -= d.back();
    }
    if (at == end) return {};
    // 192-byte packets carry their time code before the sync byte.
    const bool time_coded = end - std::min(at, end) > 4 && d[at + 4] == ts::kSyncByte;
    // An extension length can push `at` past the end, so that is tested before d[at] is read.
    if (at > end || (d[at] != ts::kSyncByte && !time_coded)) return d;
    return d.subspan(at, end - at);
}

std::unique_ptr<InputSource> OpenUdp(const std::string& address, uint32_t timeout_ms,
                                     std::string& error) {
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        error = "cannot use sockets";
        return nullptr;
    }
    using Socket = SOCKET;
    const Socket kNone = INVALID_SOCKET;
    auto close_socket = [](Socket s) { closesocket(s); };
#else
    using Socket = int;
    const Socket kNone = -1;
    auto close_socket = [](Socket s) { close(s); };
#endif
    // Expects host:port with a number after the last colon; std::stoi throws when there is none.
    const size_t colon = address.rfind(':');
    const std::string host = address.substr(0, colon);
    const int port = std::stoi(address.substr(colon + 1));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &where.sin_addr) != 1) {
        error = "--udp: '" + host + "' is not an IPv4 address";
        return nullptr;
    }
    // IPv4 multicast has 1110 as its top four bits: a first byte of 239 (0xEF) leaves 0xE after
    // the shift.
    const bool multicast = (ntohl(where.sin_addr.s_addr) >> 28) == 0xE;
    const Socket s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == kNone) {
        error = "cannot open a UDP socket";
        return nullptr;
    }
    const int yes = 1;
    // Has to be set before bind to have an effect; it lets several listeners share the port.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in bound = where;
    // For a group the socket listens on the port at all local addresses and joins the group below;
    // otherwise it binds to the given address, which must then be one of this machine's.
    if (multicast) bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        error = "cannot listen on " + address + ": " + std::strerror(errno);
        close_socket(s);
        return nullptr;
    }
    if (multicast) {
        ip_mreq group{};
        group.imr_multiaddr = where.sin_addr;
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&group),
                       sizeof group) != 0) {
            error = "cannot join the group " + host;
            close_socket(s);
            return nullptr;
        }
    }
    // Ending the socket ends a receive the thread is blocked in; natively the
    // thread closes it, so that no other descriptor gets its number first.
#ifdef _WIN32
    auto source =
        std::make_unique<ThreadedSource>(timeout_ms, [s, close_socket] { close_socket(s); });
    // Left empty because on_close already closes the socket here; a second close could hit a
    // handle reused in between.
    std::function<void()> finish;
#else
    auto source = std::make_unique<ThreadedSource>(timeout_ms, [s] { shutdown(s, SHUT_RDWR); });
    std::function<void()> finish = [s, close_socket] { close_socket(s); };
#endif
    source->Start(
        [s](uint8_t* buf, size_t size) -> long {
            // An empty datagram (or an RTP header alone) is no end of the stream.
            for (;;) {
                const auto n = recv(s, reinterpret_cast<char*>(buf), static_cast<int>(size), 0);
                if (n <= 0) return -1;
                const std::span<const uint8_t> payload =
                    DatagramPayload(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
                // Returning 0 would tell Pump that the stream had ended, so a datagram with
                // nothing after its header is dropped and the next one awaited.
                if (payload.empty()) continue;
                // Pump takes the bytes from the start of buf, and the payload lies further on in
                // that same buffer: the ranges may overlap, which memmove allows and memcpy does
                // not.
                std::memmove(buf, payload.data(), payload.size());
                return static_cast<long>(payload.size());
            }
        },
        finish);
    return source;
}

}  // namespace zuvi::host
