// The library's three exports and its entry point. On Windows the .def file
// names the exports; natively only these three are visible.
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/corvanta_bda_ext.h"
// The recording build (Corvanta-record.zUVI) makes its own instance class,
// the same plug-in with every call, command and notification written down.
#ifdef ZUVI_RECORDING_BUILD
#include "record/recorded_bda_ext.h"
#define ZUVI_INSTANCE_CLASS CRecordedBdaExt
#else
#define ZUVI_INSTANCE_CLASS CCorvantaBdaExt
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
    // malloc and placement new: the throwing and nothrow operator new would
    // link the C++ exception runtime into the library.
    void* storage = std::malloc(sizeof(ZUVI_INSTANCE_CLASS));
    if (storage == nullptr) return nullptr;
    auto* instance = new (storage) ZUVI_INSTANCE_CLASS(host);
    if (!instance->Create(filter)) {
        instance->DropInstance();  // the only hold: the instance goes
        return nullptr;
    }
    return instance;
}

extern "C" ZUVI_EXPORT void BdaExt_DestroyInstance(IBdaExtInterface* instance) {
    if (instance == nullptr) return;
    static_cast<CCorvantaBdaExt*>(instance)->DestroyFromHost();
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
#endif
