// GuardedLoadLibraryW: LoadLibraryW under a guard against the synchronous
// faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) a library's initialisers may raise
// on the loading thread; such a load yields null and the process lives on.
//
// Why not just siglongjmp out of the fault: glibc runs initialisers inside
// dlopen with its loader lock (a recursive mutex) held. Jumping out leaves
// that lock held by the loading thread forever, and the next dlopen, dlsym or
// dlclose of any other thread, and the loader's work at exit, block for good.
//
// What happens instead: the handler finds, by unwinding from the fault, the
// outermost frame of newly loaded code that the loader itself called (the
// initialiser, DT_INIT or an entry of DT_INIT_ARRAY) and resumes execution
// in the loader as if that initialiser had returned: instruction and stack
// pointer and the callee-saved registers of the loader's frame, as the
// unwinder restores them. dlopen then finishes normally and releases its
// locks. The library, whose initialisation was cut short, is "poisoned": it
// is never handed out by LoadLibraryW or GuardedLoadLibraryW again, and it is
// never closed (its destructors must not run on a half-built state), so it
// stays mapped, unused, until the process ends.
//
// Only faults of the guarded thread while it is inside its guarded load are
// taken; every other signal goes to the handling that was in place before
// (a previous handler is called; default handling is restored so that the
// fault, which repeats on return, takes its default course). Handlers are
// installed while at least one guarded load runs; loads of several threads
// may overlap (the loader serialises them anyway). A fault the unwinding
// cannot attribute to an initialiser (a fault inside the loader itself, a
// jump through a wild pointer) is not taken either: the process dies as it
// would unguarded.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/guarded_load.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "platform/linux/platform_internal.h"

// Present in AddressSanitizer builds only: clears the poisoning of the stack
// frames that the handler abandons.
extern "C" void __asan_handle_no_return() __attribute__((weak));

namespace zuvi::platform {
namespace {

struct Range {
    uintptr_t begin;
    uintptr_t end;
};

struct GuardState {
    std::vector<Range> oldCode;  // modules mapped before this load began
    std::vector<Range> loader;   // the dynamic loader (ld.so)
    volatile sig_atomic_t faulted = 0;
    GuardState* outer = nullptr;  // a guarded load running further up (from an initialiser)
};

thread_local GuardState* t_guard = nullptr;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

pthread_mutex_t g_handlerMutex = PTHREAD_MUTEX_INITIALIZER;
int g_activeGuards = 0;                     // guarded by g_handlerMutex
struct sigaction g_previous[kSignalCount];  // set while g_activeGuards > 0

// Held from a guarded load's snapshot of the mapped code until its dlopen
// returns, and around every unload; recursive, for an initialiser that
// loads or frees a library itself.
pthread_mutex_t g_unloadMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

pthread_mutex_t g_poisonMutex = PTHREAD_MUTEX_INITIALIZER;
std::unordered_set<void*>* g_poisoned = nullptr;  // guarded by g_poisonMutex; never freed

bool InRanges(const std::vector<Range>& ranges, uintptr_t address) {
    for (const Range& range : ranges) {
        if (address >= range.begin && address < range.end) return true;
    }
    return false;
}

int CollectModule(dl_phdr_info* info, size_t /*size*/, void* argument) {
    auto* guard = static_cast<GuardState*>(argument);
    const uintptr_t loaderBase = getauxval(AT_BASE);
    const bool isLoader = loaderBase != 0 && info->dlpi_addr == loaderBase;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const Range range{info->dlpi_addr + header.p_vaddr,
                          info->dlpi_addr + header.p_vaddr + header.p_memsz};
        guard->oldCode.push_back(range);
        if (isLoader) guard->loader.push_back(range);
    }
    return 0;
}

#if defined(__x86_64__)

struct Walk {
    const GuardState* guard;
    uintptr_t faultIp;
    bool atFault = false;
    bool calleeIsNew = false;  // the frame below the current one runs newly loaded code
    int frames = 0;
    bool found = false;
    uintptr_t ip = 0, sp = 0, rbx = 0, rbp = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
};

_Unwind_Reason_Code StepFrame(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<Walk*>(argument);
    if (++walk->frames > 10000) return _URC_END_OF_STACK;
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!walk->atFault) {
        // Skip the handler's frames (and a sanitizer's around it) up to the
        // interrupted frame, whose ip is the faulting instruction itself.
        if (beforeInstruction != 0 && ip == walk->faultIp) {
            walk->atFault = true;
            walk->calleeIsNew = !InRanges(walk->guard->oldCode, ip);
        }
        return _URC_NO_REASON;
    }
    const uintptr_t pc = ip - 1;  // within the call instruction
    if (walk->calleeIsNew && InRanges(walk->guard->loader, pc)) {
        // The loader called newly loaded code: resume here as if it returned.
        // In this context the unwinder holds the loader frame's registers as
        // they are once its callee has returned; the CFA it reports here is
        // the callee's, i.e. this frame's stack pointer after the return.
        walk->found = true;
        walk->ip = ip;
        walk->sp = _Unwind_GetCFA(context);
        walk->rbx = _Unwind_GetGR(context, 3);
        walk->rbp = _Unwind_GetGR(context, 6);
        walk->r12 = _Unwind_GetGR(context, 12);
        walk->r13 = _Unwind_GetGR(context, 13);
        walk->r14 = _Unwind_GetGR(context, 14);
        walk->r15 = _Unwind_GetGR(context, 15);
        return _URC_END_OF_STACK;  // stop the walk
    }
    walk->calleeIsNew = !InRanges(walk->guard->oldCode, pc);
    return _URC_NO_REASON;
}

bool ReturnFromInitialiser(const GuardState* guard, ucontext_t* context) {
    greg_t* registers = context->uc_mcontext.gregs;
    const auto faultIp = static_cast<uintptr_t>(registers[REG_RIP]);
    // The unwinder may read the code at the faulting address (to recognise
    // frames it has no unwind data for): it has to be mapped.
    const long pageSize = sysconf(_SC_PAGESIZE);
    unsigned char resident = 0;
    void* page = reinterpret_cast<void*>(faultIp & ~static_cast<uintptr_t>(pageSize - 1));
    if (faultIp < static_cast<uintptr_t>(pageSize) || mincore(page, 1, &resident) != 0) {
        return false;
    }
    Walk walk;
    walk.guard = guard;
    walk.faultIp = faultIp;
    _Unwind_Backtrace(StepFrame, &walk);
    if (!walk.found) return false;
    if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
    registers[REG_RIP] = static_cast<greg_t>(walk.ip);
    registers[REG_RSP] = static_cast<greg_t>(walk.sp);
    registers[REG_RBX] = static_cast<greg_t>(walk.rbx);
    registers[REG_RBP] = static_cast<greg_t>(walk.rbp);
    registers[REG_R12] = static_cast<greg_t>(walk.r12);
    registers[REG_R13] = static_cast<greg_t>(walk.r13);
    registers[REG_R14] = static_cast<greg_t>(walk.r14);
    registers[REG_R15] = static_cast<greg_t>(walk.r15);
    registers[REG_RAX] = 0;  // an initialiser's result, were one expected
    registers[REG_RDX] = 0;
    registers[REG_EFL] &= ~static_cast<greg_t>(0x400);  // the ABI's clear direction flag
    return true;
}

#else

bool ReturnFromInitialiser(const GuardState*, ucontext_t*) { return false; }  // not ported

#endif

void ForwardSignal(int signal, siginfo_t* info, void* context, bool synchronous) {
    int index = 0;
    while (index < kSignalCount && kGuardedSignals[index] != signal) ++index;
    if (index == kSignalCount) return;
    const struct sigaction& previous = g_previous[index];
    const bool withInfo = (previous.sa_flags & SA_SIGINFO) != 0;
    // The handler slot is shared (a union); SIG_DFL and SIG_IGN are 0 and 1 in it.
    const uintptr_t disposition = withInfo ? reinterpret_cast<uintptr_t>(previous.sa_sigaction)
                                           : reinterpret_cast<uintptr_t>(previous.sa_handler);
    const auto defaultAction = reinterpret_cast<uintptr_t>(SIG_DFL);
    const auto ignore = reinterpret_cast<uintptr_t>(SIG_IGN);
    if (disposition != defaultAction && disposition != ignore) {
        if (withInfo) {
            previous.sa_sigaction(signal, info, context);
        } else {
            previous.sa_handler(signal);
        }
        return;
    }
    // An ignored signal sent by someone stays ignored; an ignored fault
    // cannot be (it would repeat forever), so it too gets the default.
    if (disposition == ignore && !synchronous) return;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // A fault repeats on return and then takes the default course; a sent
    // signal is sent again (it is delivered once this handler returns).
    if (!synchronous) raise(signal);
}

void GuardHandler(int signal, siginfo_t* info, void* context) {
    const bool synchronous = info != nullptr && info->si_code > 0;  // raised by the kernel
    GuardState* guard = t_guard;
    if (guard != nullptr && synchronous &&
        ReturnFromInitialiser(guard, static_cast<ucontext_t*>(context))) {
        guard->faulted = 1;
        return;
    }
    ForwardSignal(signal, info, context, synchronous);
}

void InstallHandlers() {
    pthread_mutex_lock(&g_handlerMutex);
    if (g_activeGuards++ == 0) {
        for (int i = 0; i < kSignalCount; ++i) {
            struct sigaction action = {};
            action.sa_sigaction = GuardHandler;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(kGuardedSignals[i], &action, &g_previous[i]);
        }
    }
    pthread_mutex_unlock(&g_handlerMutex);
}

void RemoveHandlers() {
    pthread_mutex_lock(&g_handlerMutex);
    if (--g_activeGuards == 0) {
        for (int i = 0; i < kSignalCount; ++i)
            sigaction(kGuardedSignals[i], &g_previous[i], nullptr);
    }
    pthread_mutex_unlock(&g_handlerMutex);
}

void Poison(void* handle) {
    pthread_mutex_lock(&g_poisonMutex);
    try {
        if (g_poisoned == nullptr) g_poisoned = new std::unordered_set<void*>();
        g_poisoned->insert(handle);
    } catch (...) {
        // Out of memory: the module may be handed out later; nothing better to do.
    }
    pthread_mutex_unlock(&g_poisonMutex);
}

}  // namespace

int CloseModule(void* handle) {
    pthread_mutex_lock(&g_unloadMutex);
    const int result = dlclose(handle);
    pthread_mutex_unlock(&g_unloadMutex);
    return result;
}

bool IsPoisonedModule(void* handle) {
    pthread_mutex_lock(&g_poisonMutex);
    const bool poisoned = g_poisoned != nullptr && g_poisoned->count(handle) != 0;
    pthread_mutex_unlock(&g_poisonMutex);
    return poisoned;
}

}  // namespace zuvi::platform

using namespace zuvi::platform;

extern "C" HMODULE GuardedLoadLibraryW(LPCWSTR path) {
    if (path == nullptr) {
        SetLastErrorValue(kErrorInvalidParameter);
        return nullptr;
    }
    GuardState guard;
    std::string file;
    pthread_mutex_lock(&g_unloadMutex);
    try {
        file = ModulePathForDlopen(path);
        guard.oldCode.reserve(256);
        dl_iterate_phdr(CollectModule, &guard);
    } catch (...) {
        pthread_mutex_unlock(&g_unloadMutex);
        SetLastErrorValue(kErrorNotEnoughMemory);
        return nullptr;
    }
    if (file.empty()) {
        pthread_mutex_unlock(&g_unloadMutex);
        SetLastErrorValue(kErrorModNotFound);
        return nullptr;
    }
    guard.outer = t_guard;
    InstallHandlers();
    t_guard = &guard;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    pthread_mutex_unlock(&g_unloadMutex);
    t_guard = guard.outer;
    RemoveHandlers();
    if (guard.faulted != 0) {
        // Keep the reference: the module stays mapped and is never used.
        if (handle != nullptr) Poison(handle);
        SetLastErrorValue(kErrorDllInitFailed);
        return nullptr;
    }
    return HandOutModule(handle);
}
