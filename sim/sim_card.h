// The tuner card behind the pin's IKsPropertySet. It checks every Set the
// way the driver's property handler would, decodes the command block,
// records each command and serves it from programmable device records and
// its CAM model. Tests steer it with failures, delays and a hook, and wait
// for commands without polling. Thread-safe: the plug-in's worker and the
// host's threads send commands at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/device_records.h"
#include "platform/platform.h"
#include "sim/cam_model.h"
#include "sim/ref_counter.h"
#include "sim/tk_lock.h"

namespace testkit {

// What the card returns for a malformed call (E_INVALIDARG).
constexpr HRESULT kCardInvalidArgument = static_cast<HRESULT>(0x80070057);
// What an injected failure returns unless a test names another code.
constexpr HRESULT kCardDeviceFailure = static_cast<HRESULT>(0x8007001F);

struct RecordedCommand {
    uint64_t sequence = 0;  // tkNextSequence at arrival
    uint32_t code = 0;
    DWORD threadId = 0;
    bool inBufferNull = true;
    uint32_t inSize = 0;
    std::vector<uint8_t> input;  // the InSize bytes at InBuffer
    // Where they are: the caller's buffer, which must stay as it was until
    // the command returns.
    uint64_t inAddress = 0;
    bool outBufferNull = true;
    uint32_t outSize = 0;
    // The output buffer as the caller handed it in: the answer record of
    // QORLIX_IOCTL_CI_ANSWER travels there.
    std::vector<uint8_t> outputOnEntry;
    bool bytesReturnedGiven = false;
    uint32_t bytesReturnedOnEntry = 0;
    bool completed = false;  // Set has returned
    HRESULT result = S_OK;   // what Set returned, once completed

    std::string name() const;
    // The first sizeof(T) bytes of the input or of the output on entry,
    // zero-filled where the caller passed fewer.
    template <class T>
    T inputAs() const {
        return bytesAs<T>(input);
    }
    template <class T>
    T outputOnEntryAs() const {
        return bytesAs<T>(outputOnEntry);
    }

private:
    template <class T>
    static T bytesAs(const std::vector<uint8_t>& bytes) {
        T value;
        std::memset(&value, 0, sizeof value);
        std::memcpy(&value, bytes.data(),
                    bytes.size() < sizeof value ? bytes.size() : sizeof value);
        return value;
    }
};

// Times the card's Set calls on the caller's clock, so that a benchmark can
// take the card's own time out of a span it measures. Both calls come on the
// thread that called Set.
class SetTimer {
public:
    virtual int64_t now() = 0;
    // One Set call: now() as the first thing in it, and as the last thing
    // before it returns (only this call follows).
    virtual void timed(int64_t entered, int64_t left) = 0;

protected:
    ~SetTimer() = default;
};

class SimCard final : public IKsPropertySet {
public:
    // CI slot present, configuration byte 1 = 2, the default CAM inserted.
    SimCard();
    ~SimCard();
    SimCard(const SimCard&) = delete;
    SimCard& operator=(const SimCard&) = delete;

    // IUnknown: IUnknown and IKsPropertySet, both this object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IKsPropertySet. Get and QuerySupported are never to be called.
    HRESULT STDMETHODCALLTYPE Set(REFGUID propertySet, DWORD propertyId, LPVOID instanceData,
                                  DWORD instanceLength, LPVOID propertyData,
                                  DWORD dataLength) override;
    HRESULT STDMETHODCALLTYPE Get(REFGUID propertySet, DWORD propertyId, LPVOID instanceData,
                                  DWORD instanceLength, LPVOID propertyData, DWORD dataLength,
                                  DWORD* bytesReturned) override;
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID propertySet, DWORD propertyId,
                                             DWORD* typeSupport) override;

    // References held by callers: 1 while a plug-in instance keeps it.
    long refCount() const { return references_.count(); }
    const RefCounter& references() const { return references_; }

    // Device records served. CamStatus of the CI state comes from the CAM.
    void setDeviceInfo(const DeviceInfo& info);
    void setCiPresent(bool present);
    void setConfigBlock(const ConfigBlock& block);
    // The configuration as read, or as the last write left it.
    ConfigBlock configBlock() const;
    void setCiState(const CiState& state);
    // GET_MMI serves this object instead of the CAM's screen until cleared.
    void setMmiObject(const MmiObject& object);
    void clearMmiObject();
    CamModel& cam() { return cam_; }

    // The command answers with result on its onCall-th call (1-based, calls
    // counted since the card was made) or, with kEveryCall, always. A
    // failure leaves the output untouched (or scribbled, see below) and has
    // no effect on the device; a success code (S_FALSE...) serves it.
    static constexpr int kEveryCall = 0;
    void setResult(uint32_t code, HRESULT result, int onCall = kEveryCall);
    void clearResults();
    // A failed read fills its output with 0xA5 bytes, as a driver may leave
    // garbage behind.
    void setScribbleOnFailure(bool scribble);
    // A slow card: each command of this code takes at least this long.
    void setDelay(uint32_t code, DWORD milliseconds);
    // Called inside Set, on the caller's thread, after the command is
    // recorded and before the card serves it; it may block.
    void setHook(std::function<void(const RecordedCommand&)> hook);
    // Answers every well-formed command in place of the card's device
    // records and CAM model (a replay card): it writes the output through
    // the block's pointers and returns the Set result. Failures, delays
    // and scribbles set here do not apply to it; the hook still runs first.
    using Server = std::function<HRESULT(const RecordedCommand&, const CommandBlock&)>;
    void setServer(Server server);
    // Every Set call, well-formed or not, is timed while a timer is set;
    // null (the default) times nothing. The timer must outlive the calls.
    void setSetTimer(SetTimer* timer);

    // The recording.
    std::vector<RecordedCommand> commands() const;
    std::vector<RecordedCommand> commands(uint32_t code) const;
    size_t count(uint32_t code) const;
    std::optional<RecordedCommand> last(uint32_t code) const;
    // The CA PMT of the last QORLIX_IOCTL_CI_SEND_PMT (empty if none).
    std::vector<uint8_t> lastCaPmt() const;
    // Forgets the commands (not the violations, not the call numbers).
    void clearCommands();
    // Malformed calls and calls of Get/QuerySupported; a test expects none.
    std::vector<std::string> violations() const;

    // Event-driven: true once count(code) >= n, false on time-out.
    bool waitForCommand(uint32_t code, size_t n = 1, DWORD timeoutMs = kDefaultWaitMs) const;
    // True once the predicate holds for the recording; it runs under the
    // card's lock and must not call the card.
    bool waitFor(const std::function<bool(const std::vector<RecordedCommand>&)>& predicate,
                 DWORD timeoutMs = kDefaultWaitMs) const;

private:
    struct ResultRule {
        uint32_t code;
        HRESULT result;
        int onCall;
    };
    struct Delay {
        uint32_t code;
        DWORD milliseconds;
    };

    // What a recorded command is to meet on its way through Set.
    struct Plan {
        size_t index;  // counts from the card's first command, cleared or not
        HRESULT result;
        DWORD delay;
        bool scribble;
        std::function<void(const RecordedCommand&)> hook;
        Server server;
    };

    HRESULT untimedSet(REFGUID propertySet, DWORD propertyId, LPVOID instanceData,
                       DWORD instanceLength, LPVOID propertyData, DWORD dataLength);
    bool checkCall(REFGUID propertySet, DWORD propertyId, LPVOID instanceData, DWORD instanceLength,
                   LPVOID propertyData, DWORD dataLength);
    Plan record(RecordedCommand& command, const std::string& malformed);
    HRESULT resultFor(uint32_t code, int call) const;
    DWORD delayFor(uint32_t code) const;
    void serve(const CommandBlock& block, const RecordedCommand& command);
    void complete(size_t index, HRESULT result);
    void violation(const std::string& what);

    RefCounter references_;
    std::atomic<SetTimer*> timer_{nullptr};
    CamModel cam_;
    mutable TkMutex mutex_;
    mutable TkCondition changed_;
    DeviceInfo deviceInfo_;
    ConfigBlock config_;
    CiState ciState_;
    std::optional<MmiObject> mmiObject_;
    std::vector<ResultRule> rules_;
    std::vector<Delay> delays_;
    bool scribble_ = false;
    std::function<void(const RecordedCommand&)> hook_;
    Server server_;
    std::vector<RecordedCommand> commands_;
    size_t cleared_ = 0;  // commands forgotten by clearCommands
    std::map<uint32_t, int> calls_;
    std::vector<std::string> violations_;
};

}  // namespace testkit
