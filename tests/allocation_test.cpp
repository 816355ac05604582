// The plug-in allocates one thing, its instance, and nothing after that: on
// no path of any operation, of the CI worker, or of destruction.
//
// How allocations are counted. This program replaces operator new and
// delete (every form) and malloc, calloc, realloc, free and the aligned
// allocators, all forwarding to the C library's own allocator. Natively a
// replacement in the program interposes for the whole process, the loaded
// plug-in and the platform library included. While a count is open, each
// allocation is charged to an owner found from its call stack: the first
// frame, from the caller of the allocation function outwards, that is not
// in the language runtime (the C and C++ libraries, the unwinder, the
// dynamic loader). That frame lies in the plug-in, in the platform library,
// in this program (the test and its kit, whose recordings allocate), or in
// another library (the host engine stand-in). So the kit's copies of what
// the plug-in hands it are the host's, and the plug-in's own use of the
// runtime (a std::string it grew, say) would still be the plug-in's.
//
// The platform library is charged for what it allocates: CreateThread (its
// kernel object and the thread's stack and thread-local storage), CreateEvent,
// module loading for the worker's name, debugger lines. On Windows that is
// the kernel's business; here it is reported per step but only the plug-in's
// count is held to zero.
//
// Limits: a frame that the compiler folded away by a tail call is not on the
// stack; the test programs are built without optimisation in the suites CI
// runs, where no tail calls are made. Sanitizers replace the allocator
// themselves, so under them nothing is replaced and the tests skip.
#ifndef _WIN32

#include <execinfo.h>
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "device/device_records.h"
#include "platform/seams.h"
#include "plugin/corvanta_bda_ext.h"
#include "record/recorded_bda_ext.h"
#include "sim/builders.h"
#include "sim/plugin_loader.h"
#include "sim/recording_host.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "testkit/service_record_builder.h"
#include "testkit/worker_stepper.h"
#include "tests/plugin_rig.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer by these macros, Clang through __has_feature. The latter needs an #if
// of its own, since a preprocessor without __has_feature could not parse the call, even behind a
// defined() check.
#define ZUVI_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZUVI_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

// Where the address of a stack frame lies. Runtime frames are passed over in favour of the next
// one outwards; Unknown is an address in none of the recorded ranges.
enum class Owner { Plugin, Platform, Program, Other, Runtime, Unknown };

// One loadable segment in memory, end exclusive. An object mapped as several segments takes
// several entries with the same owner.
struct Range {
    uintptr_t begin;
    uintptr_t end;
    Owner owner;
};

// The block is kept as an address to compare with later frees and with the interface pointer; its
// contents are not read through this record.
struct PluginAllocation {
    size_t size;
    void* block;
};

// The sizes are fixed because the ledger is written from inside the allocator, where growing a
// container would allocate again.
constexpr int kMaxRanges = 256;
// The log keeps the first 16 plug-in blocks of a tally. The counter runs on past that, so the
// number of allocations stays right when the list of their sizes is cut short.
constexpr int kMaxLogged = 16;

// Constant-initialised: the allocation functions run before any constructor.
struct Ledger {
    // The release store in OpenLedger pairs with the acquire loads in NoteAllocation and NoteFree:
    // a thread that sees the count open also sees the ranges filled in before it.
    std::atomic<bool> open{false};
    Range ranges[kMaxRanges];
    int rangeCount = 0;
    std::atomic<long> plugin{0};
    std::atomic<long> platform{0};
    std::atomic<long> program{0};
    std::atomic<long> other{0};
    std::atomic<long> unknown{0};
    // Slots handed out, which may exceed kMaxLogged; loops over the log are bounded by both.
    std::atomic<int> logged{0};
    PluginAllocation log[kMaxLogged];
    std::atomic<long> pluginFrees{0};  // of the blocks logged
    // One block followed across tallies. TakeTally empties the log, so a block logged in one tally
    // and freed in a later one is seen through this pointer alone.
    std::atomic<void*> watched{nullptr};
    std::atomic<long> watchedFrees{0};
};

Ledger g_ledger;
// Set while this thread is inside NoteAllocation. backtrace may itself allocate, which comes back
// through the replaced functions; without the flag that would be charged as well, or recurse.
thread_local bool t_inLedger = false;

bool EndsWith(const char* text, const char* tail) {
    const size_t n = std::strlen(text);
    const size_t m = std::strlen(tail);
    // The length test has to come first: with a tail longer than the text, text + n - m would
    // point before its start.
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Sorts a loaded object by its path. The slash put before the plug-in's and the platform's names
// makes them match whole file names, so a library whose name merely ends the same way is not taken
// for them.
Owner OwnerOfObject(const char* name, bool first) {
    if (first || name[0] == '\0') return Owner::Program;  // the main program comes first
    if (EndsWith(name, "/" ZUVI_PLUGIN_FILE) || EndsWith(name, "/" ZUVI_RECORD_PLUGIN_FILE)) {
        return Owner::Plugin;
    }
    if (EndsWith(name, "/libzuviplatform.so")) return Owner::Platform;
    // These libraries carry version suffixes, as in libc.so.6, hence a search within the path and
    // not at its end. The vdso is no file and has a bare name, so it is looked for without a
    // slash.
    if (Contains(name, "/libc.so") || Contains(name, "/libstdc++.so") ||
        Contains(name, "/libgcc_s.so") || Contains(name, "/libm.so") ||
        Contains(name, "/ld-linux") || Contains(name, "linux-vdso") ||
        Contains(name, "/libpthread.so") || Contains(name, "/libdl.so")) {
        return Owner::Runtime;
    }
    return Owner::Other;
}

// Called by dl_iterate_phdr once per loaded object, the program itself first. `data` points to a
// running index, by which that first object is told from the rest.
int CollectRange(dl_phdr_info* info, size_t, void* data) {
    auto* index = static_cast<int*>(data);
    const Owner owner =
        OwnerOfObject(info->dlpi_name != nullptr ? info->dlpi_name : "", *index == 0);
    ++*index;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        // Only PT_LOAD segments are mapped as the object's code and data. Once the table is full,
        // further segments are left out and addresses in them come back as Unknown.
        if (segment.p_type != PT_LOAD || g_ledger.rangeCount == kMaxRanges) continue;
        // Program headers give addresses relative to the load base: base 0x7f0000000000 with
        // p_vaddr 0x1000 and p_memsz 0x2500 covers 0x7f0000001000 up to, but not including,
        // 0x7f0000003500.
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        g_ledger.ranges[g_ledger.rangeCount++] = {begin, begin + segment.p_memsz, owner};
    }
    // Zero tells dl_iterate_phdr to go on; another value would end the walk at this object.
    return 0;
}

// Reads the table without a lock, which relies on OpenLedger filling it before the count opens.
Owner OwnerOfAddress(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (int i = 0; i < g_ledger.rangeCount; ++i) {
        if (a >= g_ledger.ranges[i].begin && a < g_ledger.ranges[i].end) {
            return g_ledger.ranges[i].owner;
        }
    }
    return Owner::Unknown;
}

// Charges one allocation to the owner found on the stack. `caller` is the return address of the
// replaced function and marks where the part of the stack that matters begins. In a sanitizer
// build nothing calls this, hence maybe_unused.
[[maybe_unused]] __attribute__((noinline)) void NoteAllocation(void* caller, size_t size,
                                                               void* block) {
    if (!g_ledger.open.load(std::memory_order_acquire) || t_inLedger) return;
    t_inLedger = true;
    void* frames[64];
    const int n = backtrace(frames, 64);
    // The innermost frames are this function and the replaced allocator, which lie in this
    // program. A walk from frame 0 would therefore charge each allocation to Program, the
    // plug-in's too.
    int k = 0;
    while (k < n && frames[k] != caller) ++k;
    Owner owner = Owner::Unknown;
    // The caller was not among the frames the unwinder gave, at most 64, so its address alone
    // decides.
    if (k == n) {
        owner = OwnerOfAddress(caller);
    } else {
        // For a std::string the plug-in grows, the caller may lie in the C++ library: that frame
        // is Runtime and skipped, and the next one outwards lies in the plug-in, which is charged.
        // If nothing but Runtime frames follow, the owner stays Unknown.
        for (int i = k; i < n; ++i) {
            const Owner frameOwner = OwnerOfAddress(frames[i]);
            if (frameOwner != Owner::Runtime) {
                owner = frameOwner;
                break;
            }
        }
    }
    switch (owner) {
        case Owner::Plugin: {
            g_ledger.plugin.fetch_add(1);
            // fetch_add gives concurrent allocations different slots, so they do not write to the
            // same entry.
            const int slot = g_ledger.logged.fetch_add(1);
            if (slot < kMaxLogged) g_ledger.log[slot] = {size, block};
            break;
        }
        case Owner::Platform:
            g_ledger.platform.fetch_add(1);
            break;
        case Owner::Program:
            g_ledger.program.fetch_add(1);
            break;
        case Owner::Other:
            g_ledger.other.fetch_add(1);
            break;
        // Runtime gets here only when the caller's address alone decided, since the walk above
        // skips it. It then names nobody to charge, just like Unknown.
        case Owner::Runtime:
        case Owner::Unknown:
            g_ledger.unknown.fetch_add(1);
            break;
    }
    t_inLedger = false;
}

// Has to run before the block goes back to the C library: after that, another thread could already
// have been given the same address.
inline void NoteFree(void* block) {
    if (block == nullptr) return;
    // Tested ahead of `open`, so the watched block is also noticed while no count is running.
    if (block == g_ledger.watched.load(std::memory_order_relaxed))
        g_ledger.watchedFrees.fetch_add(1);
    if (!g_ledger.open.load(std::memory_order_acquire)) return;
    const int logged = g_ledger.logged.load();
    for (int i = 0; i < logged && i < kMaxLogged; ++i) {
        if (g_ledger.log[i].block == block) g_ledger.pluginFrees.fetch_add(1);
    }
}

}  // namespace

#ifndef ZUVI_SANITIZED_ALLOCATOR

extern "C" {
// The C library's allocator under its second names. The replacements have to forward to these, as
// a call to malloc from here would land in the replacement again.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

// noinline is what makes __builtin_return_address(0) the place that asked for memory. Inlined into
// a function of this program, it would give that function's caller, one frame too far out.
__attribute__((noinline)) void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    NoteAllocation(__builtin_return_address(0), size, block);
    return block;
}

__attribute__((noinline)) void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    NoteAllocation(__builtin_return_address(0), count * size, block);
    return block;
}

// Noted as a free of the old block and an allocation of the new one, even when the block grows in
// place, so a reallocation by the plug-in breaks the zero count too. A null `old` is not noted as
// a free.
__attribute__((noinline)) void* realloc(void* old, size_t size) {
    NoteFree(old);
    void* block = __libc_realloc(old, size);
    NoteAllocation(__builtin_return_address(0), size, block);
    return block;
}

__attribute__((noinline)) void* memalign(size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    NoteAllocation(__builtin_return_address(0), size, block);
    return block;
}

__attribute__((noinline)) void* aligned_alloc(size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    NoteAllocation(__builtin_return_address(0), size, block);
    return block;
}

__attribute__((noinline)) int posix_memalign(void** out, size_t alignment, size_t size) {
    // Errors are returned, not put in errno, and *out is left alone. alignment & (alignment - 1)
    // is zero for a power of two: 32 & 31 is 0, while 24 & 23 is 16 and gives EINVAL. An alignment
    // of 0 already fails the first test.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    NoteAllocation(__builtin_return_address(0), size, block);
    *out = block;
    return 0;
}

// The C library's free takes blocks from malloc and memalign alike, which lets the operator delete
// forms below all end here.
void free(void* block) {
    NoteFree(block);
    __libc_free(block);
}
}  // extern "C"

namespace {

// The common part of the operator new forms, which pass in their own return address. It goes
// straight to the C library and not through the malloc above, so that one new is counted once.
__attribute__((always_inline)) inline void* NewBlock(void* caller, size_t size, size_t alignment,
                                                     bool nothrow) {
    // operator new must return a distinct non-null pointer even for zero bytes, which malloc(0)
    // does not promise. Such a request is logged as 1 byte.
    if (size == 0) size = 1;
    // The forms without an alignment pass 0 and take the malloc branch; an over-aligned request,
    // for 64 bytes say, goes to memalign.
    void* block = alignment <= alignof(std::max_align_t) ? __libc_malloc(size)
                                                         : __libc_memalign(alignment, size);
    // Thrown before the note is made, so a new that fails this way is not counted.
    if (block == nullptr && !nothrow) throw std::bad_alloc();
    NoteAllocation(caller, size, block);
    return block;
}

}  // namespace

// A macro, because it has to expand in the operator itself: in a helper function of its own it
// would yield an address inside the operator, not the operator's caller.
#define ZUVI_CALLER __builtin_return_address(0)

__attribute__((noinline)) void* operator new(size_t size) {
    return NewBlock(ZUVI_CALLER, size, 0, false);
}
__attribute__((noinline)) void* operator new[](size_t size) {
    return NewBlock(ZUVI_CALLER, size, 0, false);
}
// The nothrow forms hand back null where the others throw std::bad_alloc.
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return NewBlock(ZUVI_CALLER, size, 0, true);
}
__attribute__((noinline)) void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return NewBlock(ZUVI_CALLER, size, 0, true);
}
__attribute__((noinline)) void* operator new(size_t size, std::align_val_t alignment) {
    return NewBlock(ZUVI_CALLER, size, static_cast<size_t>(alignment), false);
}
__attribute__((noinline)) void* operator new[](size_t size, std::align_val_t alignment) {
    return NewBlock(ZUVI_CALLER, size, static_cast<size_t>(alignment), false);
}
__attribute__((noinline)) void* operator new(size_t size, std::align_val_t alignment,
                                             const std::nothrow_t&) noexcept {
    return NewBlock(ZUVI_CALLER, size, static_cast<size_t>(alignment), true);
}
__attribute__((noinline)) void* operator new[](size_t size, std::align_val_t alignment,
                                               const std::nothrow_t&) noexcept {
    return NewBlock(ZUVI_CALLER, size, static_cast<size_t>(alignment), true);
}

// Replaced together with operator new, so a block returns to the allocator it came from and each
// delete is noted once, by free. The size and alignment arguments are not needed for that and are
// ignored.
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete(void* block, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    free(block);
}

#endif  // ZUVI_SANITIZED_ALLOCATOR

namespace {

// A copy of the counters as TakeTally found them, so that checks and their messages do not read a
// ledger that is still counting.
struct Tally {
    long plugin = 0;
    long platform = 0;
    long program = 0;
    long other = 0;
    long unknown = 0;
    long pluginFrees = 0;  // of the plug-in's blocks of the same tally
    std::vector<PluginAllocation> pluginBlocks;

    // For failure messages: blocks of 24 and 100 bytes give " [24 bytes] [100 bytes]".
    std::string PluginBlocks() const {
        std::string text;
        for (const PluginAllocation& a : pluginBlocks) {
            text += " [" + std::to_string(a.size) + " bytes]";
        }
        return text;
    }
};

// Opens the count (the loaded objects are mapped at this moment, so every
// library the test needs must be loaded before).
void OpenLedger() {
    // The ranges are rebuilt at each opening, as the plug-in under test differs between cases and
    // may be mapped at another address.
    g_ledger.rangeCount = 0;
    int index = 0;
    dl_iterate_phdr(&CollectRange, &index);
    g_ledger.plugin = 0;
    g_ledger.platform = 0;
    g_ledger.program = 0;
    g_ledger.other = 0;
    g_ledger.unknown = 0;
    g_ledger.logged = 0;
    g_ledger.pluginFrees = 0;
    // Comes last, once ranges and counters are ready: from here on the allocations of other
    // threads are charged too.
    g_ledger.open.store(true, std::memory_order_release);
}

// What was counted since the last call (or since the count was opened).
Tally TakeTally() {
    Tally tally;
    // Each counter is read and zeroed in a single exchange, so an increment from a running worker
    // falls into this tally or the next and is not lost between them.
    tally.plugin = g_ledger.plugin.exchange(0);
    tally.platform = g_ledger.platform.exchange(0);
    tally.program = g_ledger.program.exchange(0);
    tally.other = g_ledger.other.exchange(0);
    tally.unknown = g_ledger.unknown.exchange(0);
    tally.pluginFrees = g_ledger.pluginFrees.exchange(0);
    const int logged = g_ledger.logged.exchange(0);
    // push_back allocates while the count may be open. That is charged to this program, whose
    // counter was taken above, so it shows in the next tally and not in this one.
    for (int i = 0; i < logged && i < kMaxLogged; ++i)
        tally.pluginBlocks.push_back(g_ledger.log[i]);
    return tally;
}

// Leaves counters and log as they stand; OpenLedger is what clears them.
void CloseLedger() { g_ledger.open.store(false, std::memory_order_release); }

// The sleep hook SetUp installs. It returns at once and allocates nothing, so it adds nothing to a
// count.
void SkipSleep(void*, DWORD) {}

// The lines are counted, not stored: storing them would allocate in the middle of a step. The
// failed polls below use the number to show that their error path ran.
std::atomic<int> g_debugLines{0};
void CountDebugLine(void*, LPCWSTR) { g_debugLines.fetch_add(1); }

constexpr uint16_t kProgram = 0x1234;
constexpr uint16_t kPmtPid = 0x100;
constexpr uint16_t kVideoPid = 0x101;
constexpr uint16_t kAudioPid = 0x102;

// The service matching Section of the same program: the primary PID and the selected track 0 are
// the PIDs of its first two streams. Program 0 serves as the record that names no program.
ServiceRecord Service(uint16_t program) {
    return testkit::ServiceRecordBuilder()
        .programNumber(program)
        .pmtPid(kPmtPid)
        .primaryPid(kVideoPid)
        .trackPid(0, kAudioPid)
        .selectedTrack(0)
        .cookie(testkit::cookiePattern(0x21))
        .build();
}

// A PMT with CA descriptors at the program level and on two of its three streams; the stream on
// kAudioPid has a language descriptor only. A different program number gives the section that
// OnSection is offered for another service.
testkit::Bytes Section(uint16_t program) {
    return testkit::PmtBuilder()
        .programNumber(program)
        .pcrPid(kVideoPid)
        .programDescriptor(testkit::caDescriptor(0x0B00, 0x1F00))
        .stream(0x02, kVideoPid, {testkit::caDescriptor(0x0B00, 0x1F01, {0x01, 0x02})})
        .stream(0x04, kAudioPid, {testkit::descriptor(0x0A, {'d', 'e', 'u', 0})})
        .stream(0x06, 0x103, {testkit::caDescriptor(0x0B00, 0x1F02)})
        .build();
}

// Cuts the text to size - 1 characters and leaves the rest of the field zero, so a NUL always ends
// it: "PIN eingeben" in a field of 8 becomes "PIN ein".
void PutText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

// A device object with the menu texts and the enquiry's prompt all filled in, so one helper serves
// each screen type. Bytes not set here are zero.
MmiObject Screen(uint32_t type, int32_t items) {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    object.Type = type;
    PutText(object.Title, sizeof object.Title, "Hauptmen\xFC");
    PutText(object.Subtitle, sizeof object.Subtitle, "Auswahl");
    // The literal is split because a hex escape takes as many hex digits as follow: in "\xFCck"
    // the c would become part of the number. 0xFC is a non-ASCII letter in Windows-1252, so the
    // text conversion has more than ASCII to deal with.
    PutText(object.BottomText, sizeof object.BottomText,
            "Zur\xFC"
            "ck mit 0");
    // Only rows the object has room for are written, while ItemCount below takes `items` as given.
    for (int i = 0; i < kMmiDeviceItems && i < items; ++i) {
        PutText(object.Items[i], sizeof object.Items[i], ("Eintrag " + std::to_string(i)).c_str());
    }
    object.ItemCount = items;
    PutText(object.Prompt, sizeof object.Prompt, "PIN eingeben");
    object.BlindAnswer = 1;
    object.AnswerLength = 4;
    return object;
}

// A host object whose entry 18 InvokeHostObject calls.
HRESULT STDMETHODCALLTYPE HostEntry18(void*, int32_t, uintptr_t, uintptr_t) { return S_OK; }
// Laid out like a C++ object with virtual functions: its first word points to a table of function
// addresses.
struct HostObject {
    const void* const* table;
};
// Nineteen entries, of which only the last, index 18, is callable. A call through one of the
// others would jump to null and crash the test instead of passing unnoticed.
const void* const kHostObjectTable[19] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<const void*>(&HostEntry18),
};

// Each case runs on the plain build and on the recording build, whose
// recorder writes its lines from fixed buffers.
const char* g_plugin = ZUVI_PLUGIN_FILE;

// The recording build's instance holds its recorder and its host proxy too.
size_t InstanceSize() {
    // Depends on g_plugin, which SetUp sets from the test's parameter, so it is right only within
    // a running case.
    return std::strcmp(g_plugin, ZUVI_RECORD_PLUGIN_FILE) == 0 ? sizeof(CRecordedBdaExt)
                                                               : sizeof(CCorvantaBdaExt);
}

// The kit's rig, its instance made by each case itself.
struct Rig : PluginRig {
    // Passing false loads the library but creates nothing, which lets a case open the count after
    // loading and just before creation.
    Rig() : PluginRig(false, testkit::programDirectory() + "/" + g_plugin) {}
};

class AllocationTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // Has to come before the test body, as Rig and InstanceSize both read it.
        g_plugin = GetParam();
#ifdef ZUVI_SANITIZED_ALLOCATOR
        // Returns from SetUp, after which GoogleTest leaves out the test body but still calls
        // TearDown; clearing hooks that were not set does no harm there.
        GTEST_SKIP() << "the sanitizer replaces the allocator";
#endif
        // The first backtrace loads the unwinder: not inside a count.
        void* frames[4];
        backtrace(frames, 4);
        // Both hooks are process-wide, so TearDown takes them out again for the next case.
        ZuviSetSleepHook(&SkipSleep, nullptr);
        ZuviSetDebugSink(&CountDebugLine, nullptr);
    }
    void TearDown() override {
        // Needed here as well as in the cases, since a failed ASSERT leaves a case before its own
        // CloseLedger.
        CloseLedger();
        // Otherwise a later block that happened to get the same address would be counted as the
        // watched one.
        g_ledger.watched = nullptr;
        ZuviSetSleepHook(nullptr, nullptr);
        ZuviSetDebugSink(nullptr, nullptr);
    }

    // Waits (at most 2 s) for the watched block to be freed, by the host's
    // thread or by the last worker.
    static long AwaitWatchedFrees() {
        // Relies on the caller having zeroed watchedFrees before the destruction. The wait ends
        // once a free is seen and returns 0 if none came in time.
        for (int i = 0; i < 2000 && g_ledger.watchedFrees.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return g_ledger.watchedFrees.load();
    }
};

TEST_P(AllocationTest, AnInstanceIsOneAllocationOfItsOwnSizeFreedOnce) {
    Rig rig;
    ASSERT_TRUE(rig.library.loaded()) << rig.library.error();
    // Opened only after the library is loaded, so that the plug-in's segments are in the range
    // table and loading itself is not counted.
    OpenLedger();
    rig.instance = rig.library.create(&rig.host, 0, &rig.filter);
    const Tally created = TakeTally();
    ASSERT_NE(rig.instance, nullptr);
    // An ASSERT, because at(0) below needs the block to be there.
    ASSERT_EQ(created.plugin, 1) << created.PluginBlocks();
    const PluginAllocation block = created.pluginBlocks.at(0);
    EXPECT_EQ(block.size, InstanceSize());
    const auto* begin = static_cast<const uint8_t*>(block.block);
    const auto* inside = reinterpret_cast<const uint8_t*>(rig.instance);
    // Only containment is checked: the interface may be a part of the object that does not start
    // at the block's first byte.
    EXPECT_TRUE(inside >= begin && inside < begin + block.size)
        << "the interface handed out is not inside the one allocation";
    // A sanity check of the attribution: the platform's event is counted as
    // the platform's, the kit's recordings as this program's.
    EXPECT_GT(created.platform, 0);

    // TakeTally above has emptied the log, so pluginFrees could not see this block go; the watch
    // does.
    g_ledger.watched = block.block;
    g_ledger.watchedFrees = 0;
    rig.library.destroy(rig.instance);
    // Cleared so that the rig's destructor does not destroy the instance a second time.
    rig.instance = nullptr;
    // The block may be given back by a worker that ends late, hence a wait and not an immediate
    // look at the counter.
    EXPECT_EQ(AwaitWatchedFrees(), 1);
    const Tally destroyed = TakeTally();
    CloseLedger();
    EXPECT_EQ(destroyed.plugin, 0) << destroyed.PluginBlocks();
}

TEST_P(AllocationTest, AFailedCreationAllocatesTheInstanceOnlyAndFreesIt) {
    Rig rig;
    ASSERT_TRUE(rig.library.loaded()) << rig.library.error();
    // Set before creation, so that the device refuses the information read and creation gives up
    // with the instance already allocated.
    rig.card.setResult(QORLIX_IOCTL_DEVICE_INFO_READ, testkit::kCardDeviceFailure);
    OpenLedger();
    EXPECT_EQ(rig.library.create(&rig.host, 0, &rig.filter), nullptr);
    const Tally tally = TakeTally();
    CloseLedger();
    ASSERT_EQ(tally.plugin, 1) << tally.PluginBlocks();
    EXPECT_EQ(tally.pluginBlocks.at(0).size, InstanceSize());
    // Allocation and free fall into the same tally here, so the log still knows the block and no
    // watch is needed.
    EXPECT_EQ(tally.pluginFrees, 1);
}

// The counter-check for the other cases, which expect zeros: a ledger that missed allocations or
// charged them to the wrong owner would let those pass.
TEST_P(AllocationTest, TheCountSeesAllocationsAndTellsTheirOwners) {
    OpenLedger();
    // Volatile, so that the compiler may not drop the pairs as unused.
    int* volatile number = new int(7);
    void* volatile bytes = std::malloc(64);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const Tally tally = TakeTally();
    CloseLedger();
    // At least 2, from the new and the malloc above; other allocations of this program during the
    // count may add to it.
    EXPECT_GE(tally.program, 2);
    EXPECT_GE(tally.platform, 1);
    EXPECT_EQ(tally.plugin, 0);
    CloseHandle(event);
    std::free(bytes);
    delete number;
}

// One step of a host's life with the instance; run checks that the path it
// names was taken (a command sent, a host call made).
struct Step {
    std::string name;
    std::function<void()> run;
};

TEST_P(AllocationTest, NothingIsAllocatedAfterCreationOnAnyPath) {
    // An instance whose device has no CI slot, for the refusal.
    Rig slotless;
    ASSERT_TRUE(slotless.library.loaded()) << slotless.library.error();
    // Set up before the count opens, so that creating this second instance does not appear in the
    // tally that must show exactly one allocation.
    slotless.card.setCiPresent(false);
    slotless.instance = slotless.library.create(&slotless.host, 0, &slotless.filter);
    ASSERT_NE(slotless.instance, nullptr);
    Rig rig;
    OpenLedger();
    rig.instance = rig.library.create(&rig.host, 0, &rig.filter);
    const Tally created = TakeTally();
    ASSERT_NE(rig.instance, nullptr);
    ASSERT_EQ(created.plugin, 1) << created.PluginBlocks();
    // The instance's block, to see it freed at the end.
    g_ledger.watched = created.pluginBlocks.at(0).block;

    IBdaExtInterface* const plugin = rig.instance;
    testkit::SimCard& card = rig.card;
    testkit::RecordingHost& host = rig.host;
    // Starts the fake tick at 1000 and holds the worker in its waits, so a worker cycle runs when
    // a step asks for it and its allocations fall into that step's tally.
    testkit::WorkerStepper stepper(1000);
    const ServiceRecord service = Service(kProgram);
    const ServiceRecord noProgram = Service(0);
    const testkit::Bytes section = Section(kProgram);
    // Same PIDs and layout as `section`, but program 0x1235 instead of 0x1234.
    const testkit::Bytes foreign = Section(kProgram + 1);
    const auto sectionLength = static_cast<int32_t>(section.size());
    const HostObject hostObject{kHostObjectTable};
    const SatCommand lnb = testkit::SatCommandBuilder().kind(1).power(1).singleFrequency(1).build();
    const SatCommand diseqc = testkit::SatCommandBuilder()
                                  .kind(0)
                                  .message({0xE0, 0x10, 0x38, 0xF0})
                                  .repeat(3, 15)
                                  .build();
    const WCHAR pin[] = {u'1', u'2', u'3', u'4', 0};

    auto count = [&](uint32_t code) { return card.count(code); };
    auto calls = [&](testkit::HostEntry entry) { return host.count(entry); };
    auto step = [&] { EXPECT_TRUE(stepper.step()) << "the worker did not finish its cycle"; };
    // Shows the object to one worker cycle and expects exactly one more call of the given host
    // entry. The count is compared with the one before, as the host's counts run on over all
    // steps.
    auto poll = [&](const MmiObject& object, testkit::HostEntry expected) {
        card.setMmiObject(object);
        const size_t before = calls(expected);
        step();
        EXPECT_EQ(calls(expected), before + 1);
    };
    // Starts at a value no count can have, so the check after the loop fails if the destruction
    // step did not run.
    long destroyedFrees = -1;

    // The order matters, as each step starts from the state the earlier ones left: first with CI
    // disabled, then enabled with an MMI session, a service request to be stopped, and destruction
    // last.
    const std::vector<Step> steps = {
        {"GetInfo",
         [&] {
             BdaExtInfo info;
             EXPECT_EQ(plugin->GetInfo(&info), 1);
         }},
        {"Reserved1, Reserved13 to Reserved16",
         [&] {
             plugin->Reserved1();
             EXPECT_EQ(plugin->Reserved13() + plugin->Reserved14() + plugin->Reserved15() +
                           plugin->Reserved16(),
                       0);
         }},
        {"ResetService", [&] { plugin->ResetService(); }},
        {"SetService with apply false", [&] { plugin->SetService(&service, 0); }},
        {"SetService of program 0", [&] { plugin->SetService(&noProgram, 1); }},
        {"SetService while CI is disabled", [&] { plugin->SetService(&service, 1); }},
        {"InvokeHostObject",
         [&] {
             EXPECT_EQ(plugin->InvokeHostObject(const_cast<HostObject*>(&hostObject), 1, 2), 1);
         }},
        {"SendSatCommand, LNB parameters", [&] { EXPECT_EQ(plugin->SendSatCommand(&lnb), 1); }},
        {"SendSatCommand, DiSEqC with repeats",
         [&] {
             EXPECT_EQ(plugin->SendSatCommand(&diseqc), 1);
             // An absolute count: the step before sent LNB parameters only, so all three
             // transmissions come from this command's repeats.
             EXPECT_EQ(count(QORLIX_IOCTL_DISEQC_TRANSMIT), 3u);
         }},
        {"SetLnbPower on and off",
         [&] {
             EXPECT_EQ(plugin->SetLnbPower(1), 1);
             EXPECT_EQ(plugin->SetLnbPower(0), 1);
         }},
        {"IsCiEnabled, OpenMmi, CloseMmi and AnswerMmi refused while disabled",
         [&] {
             EXPECT_EQ(plugin->IsCiEnabled(), 0);
             EXPECT_EQ(plugin->OpenMmi(0), 0);
             EXPECT_EQ(plugin->CloseMmi(0), 0);
             EXPECT_EQ(plugin->AnswerMmi(0, 1, nullptr), 0);
         }},
        {"EnableCi refused without a CI slot",
         [&] { EXPECT_EQ(slotless.instance->EnableCi(1), 0); }},
        {"EnableCi on",
         [&] {
             EXPECT_EQ(plugin->EnableCi(1), 1);
             EXPECT_EQ(plugin->IsCiEnabled(), 1);
             // Waits for the new worker to reach its first wait, so that what its start allocates
             // is charged to this step and not to the next.
             EXPECT_TRUE(stepper.awaitHeld());
         }},
        {"EnableCi on while on", [&] { EXPECT_EQ(plugin->EnableCi(1), 1); }},
        {"worker: an idle time-out", [&] { step(); }},
        {"SetService, worker: RequestPmt",
         [&] {
             plugin->SetService(&service, 1);
             const size_t before = calls(testkit::HostEntry::StartSectionFilter);
             step();
             EXPECT_EQ(calls(testkit::HostEntry::StartSectionFilter), before + 1);
         }},
        {"OnSection, short", [&] { plugin->OnSection(section.data(), 7); }},
        {"OnSection, another program",
         [&] { plugin->OnSection(foreign.data(), static_cast<int32_t>(foreign.size())); }},
        {"OnSection matching, worker: SendCaPmt",
         [&] {
             // OnSection only hands the section over; the CA PMT is sent in the worker cycle that
             // follows.
             plugin->OnSection(section.data(), sectionLength);
             step();
             EXPECT_EQ(count(QORLIX_IOCTL_CI_SEND_PMT), 1u);
         }},
        {"OnSection matching after the send",
         [&] { plugin->OnSection(section.data(), sectionLength); }},
        {"OpenMmi, worker: PollState",
         [&] {
             EXPECT_EQ(plugin->OpenMmi(0), 1);
             const size_t before = count(QORLIX_IOCTL_CI_GET_STATE);
             step();
             EXPECT_EQ(count(QORLIX_IOCTL_CI_GET_STATE), before + 1);
         }},
        {"worker: poll of a menu",
         [&] { poll(Screen(kMmiTypeMenu, kMmiDeviceItems), testkit::HostEntry::OnMmiMenu); }},
        {"worker: poll of a list of 12",
         [&] { poll(Screen(kMmiTypeList, 12), testkit::HostEntry::OnMmiMenu); }},
        {"worker: poll of an enquiry",
         [&] { poll(Screen(kMmiTypeEnquiry, 0), testkit::HostEntry::OnMmiEnquiry); }},
        {"worker: poll of a closed MMI",
         [&] { poll(Screen(kMmiTypeClosed, 0), testkit::HostEntry::OnMmiMenu); }},
        {"worker: poll of an unknown type",
         [&] { poll(Screen(7, 0), testkit::HostEntry::OnCiStatus); }},
        {"worker: poll with no module",
         [&] {
             // With the module gone, the same kind of menu object must lead to a status call and
             // not to a menu. The module goes back in for the steps that follow.
             card.cam().remove();
             poll(Screen(kMmiTypeMenu, 3), testkit::HostEntry::OnCiStatus);
             card.cam().insert();
         }},
        {"worker: poll whose MMI read fails",
         [&] {
             card.setResult(QORLIX_IOCTL_CI_GET_MMI, testkit::kCardDeviceFailure);
             const int lines = g_debugLines.load();
             step();
             // The forced failure is lifted right after the cycle, so that it does not reach into
             // the next step.
             card.clearResults();
             EXPECT_GT(g_debugLines.load(), lines);
         }},
        {"worker: poll whose state read fails",
         [&] {
             card.setResult(QORLIX_IOCTL_CI_GET_STATE, testkit::kCardDeviceFailure);
             const int lines = g_debugLines.load();
             step();
             card.clearResults();
             EXPECT_GT(g_debugLines.load(), lines);
         }},
        {"AnswerMmi with a choice", [&] { EXPECT_EQ(plugin->AnswerMmi(0, 4, nullptr), 1); }},
        {"AnswerMmi with a text", [&] { EXPECT_EQ(plugin->AnswerMmi(0, -1, pin), 1); }},
        {"AnswerMmi, OpenMmi and CloseMmi for slot 1",
         [&] {
             // Slot 0 accepts the same calls in the neighbouring steps, so it is the slot number
             // that gets them refused here.
             EXPECT_EQ(plugin->AnswerMmi(1, 4, nullptr), 0);
             EXPECT_EQ(plugin->OpenMmi(1), 0);
             EXPECT_EQ(plugin->CloseMmi(1), 0);
         }},
        {"CloseMmi", [&] { EXPECT_EQ(plugin->CloseMmi(0), 1); }},
        {"OpenMmi whose device initialisation fails",
         [&] {
             card.setResult(QORLIX_IOCTL_CI_INIT_MMI, testkit::kCardDeviceFailure);
             EXPECT_EQ(plugin->OpenMmi(0), 0);
             card.clearResults();
             // CloseMmi is expected to succeed even after an OpenMmi that failed.
             EXPECT_EQ(plugin->CloseMmi(0), 1);
         }},
        {"SetService, worker: RequestPmt, then the give-up",
         [&] {
             plugin->SetService(&service, 1);
             step();
             const size_t before = calls(testkit::HostEntry::StopSectionFilter);
             // Moves the tick from 1000 to 61001, so the request started a cycle ago is suddenly
             // more than a minute old. The next cycle must then stop its section filter, without
             // the test waiting that long.
             stepper.setTick(stepper.tickNow() + 60001);
             step();
             EXPECT_EQ(calls(testkit::HostEntry::StopSectionFilter), before + 1);
         }},
        {"ResetService and SetService with a request running",
         [&] {
             plugin->SetService(&service, 1);
             step();
             plugin->ResetService();
             plugin->SetService(&service, 1);
             // Leaves a section request running, which the next step needs: switching CI off must
             // stop that filter.
             step();
         }},
        {"EnableCi off, with a request running",
         [&] {
             // A worker held by the stepper could not finish, so it is released before CI is
             // switched off. The release is for good: the steps after this one run on the worker's
             // real waits.
             stepper.release();
             const size_t before = calls(testkit::HostEntry::StopSectionFilter);
             EXPECT_EQ(plugin->EnableCi(0), 1);
             EXPECT_EQ(plugin->IsCiEnabled(), 0);
             EXPECT_EQ(calls(testkit::HostEntry::StopSectionFilter), before + 1);
         }},
        {"EnableCi off while off", [&] { EXPECT_EQ(plugin->EnableCi(0), 1); }},
        {"EnableCi on again, an MMI session polled in real time",
         [&] {
             EXPECT_EQ(plugin->EnableCi(1), 1);
             EXPECT_EQ(plugin->OpenMmi(0), 1);
             card.setMmiObject(Screen(kMmiTypeMenu, kMmiDeviceItems));
             const size_t before = calls(testkit::HostEntry::OnMmiMenu);
             // With the stepper released there is no cycle to step, so the test waits for the menu
             // call itself.
             EXPECT_TRUE(host.waitForCall(testkit::HostEntry::OnMmiMenu, before + 1));
         }},
        {"destruction with CI enabled",
         [&] {
             // The worker is still running at this point, so either it or this thread may be the
             // one to free the instance.
             g_ledger.watchedFrees = 0;
             rig.library.destroy(rig.instance);
             rig.instance = nullptr;
             destroyedFrees = AwaitWatchedFrees();
         }},
    };

    for (const Step& s : steps) {
        // Throws away what was counted between steps, such as building the step list or printing
        // the last result.
        TakeTally();
        s.run();
        const Tally tally = TakeTally();
        // EXPECT, not ASSERT: one step that allocates is reported by name and the remaining steps
        // still run.
        EXPECT_EQ(tally.plugin, 0) << s.name << ":" << tally.PluginBlocks();
        if (tally.platform != 0) {
            std::printf("  %-64s platform: %ld allocation(s)\n", s.name.c_str(), tally.platform);
        }
    }
    // The instance is gone by now; its free was counted through the watch, in the last step.
    CloseLedger();
    EXPECT_EQ(destroyedFrees, 1) << "the instance was not freed exactly once";
}

INSTANTIATE_TEST_SUITE_P(Builds, AllocationTest,
                         ::testing::Values(ZUVI_PLUGIN_FILE, ZUVI_RECORD_PLUGIN_FILE),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Becomes the last part of the test's name, so a failure tells which
                             // build it belongs to. Index 0 is the first of the Values above.
                             return info.index == 0 ? "plain" : "recording";
                         });

}  // namespace

#endif  // _WIN32
