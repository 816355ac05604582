// The library's three exports and its entry point. On Windows the .def file
// names the exports; natively only these three are visible.
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/corvanta_bda_ext.h"
#include "record/record_hooks.h"
#ifdef ZUVI_RECORDING_BUILD
#include "record/recorded_bda_ext.h"
#endif

namespace {

// Bytes 9 to 15 of the capability record, the same in every record.
constexpr uint8_t kOfflineFixed9[] = {1, 1, 1, 1, 0, 1, 0};
// No configuration read from a device.
constexpr int32_t kNoDeviceConfig = -1;

}  // namespace

#ifdef _WIN32
#define ZUVI_EXPORT
#else
#define ZUVI_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ZUVI_EXPORT uint8_t BdaExt_GetOfflineInfo(uintptr_t /*unused*/, BdaExtInfo* info) {
    if (info == nullptr) return 0;
    BdaExtInfo offline;
    std::memset(&offline, 0, sizeof offline);
    offline.Size = sizeof(BdaExtInfo);
    offline.CiAvailable = 1;
    static_assert(sizeof kOfflineFixed9 == sizeof offline.Fixed9, "bytes 9 to 15");
    std::memcpy(offline.Fixed9, kOfflineFixed9, sizeof kOfflineFixed9);
    offline.DeviceConfig = kNoDeviceConfig;
    std::memcpy(info, &offline, sizeof offline);
    return 1;
}

extern "C" ZUVI_EXPORT IBdaExtInterface* BdaExt_CreateInstance2(IBdaExtHost* host,
                                                                uintptr_t /*unused*/,
                                                                IBaseFilter* filter) {
    uint8_t ok = 0;
    // malloc and placement new: the throwing and nothrow operator new would
    // link the C++ exception runtime into the library.
    void* storage = std::malloc(sizeof(ZUVI_INSTANCE_CLASS));
    if (storage == nullptr) return nullptr;
    auto* instance = new (storage) ZUVI_INSTANCE_CLASS(host, filter, ok);
    if (ok == 0) {
        delete instance;
        return nullptr;
    }
    return instance;
}

extern "C" ZUVI_EXPORT void BdaExt_DestroyInstance(IBdaExtInterface* instance) {
    if (instance == nullptr) return;
    // Only the call is written: the instance may be gone when it returns.
    ZUVI_RECORD(RecordedCall call(static_cast<CCorvantaBdaExt*>(instance)->Recording(), "Destroy");
                call.Begin();)
    static_cast<CCorvantaBdaExt*>(instance)->DestroyFromHost();
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
#endif
