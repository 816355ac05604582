#include "sim/sim_card.h"

#include <cstdio>
#include <utility>

#include "sim/command_table.h"
#include "sim/record_queries.h"
#include "sim/tk_sequence.h"
#include "sim/tk_thread.h"

namespace testkit {

namespace {

constexpr uint8_t kScribble = 0xA5;

std::string guidText(REFGUID guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

uint8_t* address(uint64_t value) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(value));
}

// Copies at most limit of the size bytes at pointer: the card never reads
// more of a caller's buffer than the command has a right to.
std::vector<uint8_t> copyBytes(uint64_t pointer, uint32_t size, uint32_t limit) {
    const uint32_t n = size < limit ? size : limit;
    if (pointer == 0 || n == 0) return {};
    const uint8_t* bytes = address(pointer);
    return std::vector<uint8_t>(bytes, bytes + n);
}

RecordedCommand decode(const CommandBlock& block) {
    const CommandShape* shape = findCommand(block.Code);
    const uint32_t inLimit =
        shape == nullptr ? 0 : (shape->inSize == kVariableSize ? kMaxCaPmtSize : shape->inSize);
    RecordedCommand command;
    command.code = block.Code;
    command.threadId = GetCurrentThreadId();
    command.inBufferNull = block.InBuffer == 0;
    command.inAddress = block.InBuffer;
    command.inSize = block.InSize;
    command.input = copyBytes(block.InBuffer, block.InSize, inLimit);
    command.outBufferNull = block.OutBuffer == 0;
    command.outSize = block.OutSize;
    command.outputOnEntry =
        copyBytes(block.OutBuffer, block.OutSize, shape == nullptr ? 0 : shape->outSize);
    command.bytesReturnedGiven = block.BytesReturned != 0;
    if (command.bytesReturnedGiven) {
        std::memcpy(&command.bytesReturnedOnEntry, address(block.BytesReturned), sizeof(uint32_t));
    }
    return command;
}

// Empty when the command's buffers are those its code calls for.
std::string malformedShape(const RecordedCommand& command) {
    const CommandShape* shape = findCommand(command.code);
    if (shape == nullptr) return "unknown command code";
    std::string problems;
    auto problem = [&problems](const char* text) {
        if (!problems.empty()) problems += ", ";
        problems += text;
    };
    if (shape->inSize == 0) {
        if (!command.inBufferNull || command.inSize != 0)
            problem("input given to a command without");
    } else if (command.inBufferNull) {
        problem("no input buffer");
    } else if (shape->inSize == kVariableSize) {
        if (command.inSize == 0 || command.inSize > kMaxCaPmtSize)
            problem("input size out of range");
    } else if (command.inSize != shape->inSize) {
        problem("wrong input size");
    }
    if (shape->outSize == 0) {
        if (!command.outBufferNull || command.outSize != 0)
            problem("output given to a command without");
    } else if (command.outBufferNull) {
        problem("no output buffer");
    } else if (command.outSize != shape->outSize) {
        problem("wrong output size");
    }
    if (command.bytesReturnedGiven != shape->bytesReturned) {
        problem(shape->bytesReturned ? "no count of returned bytes" : "a count of returned bytes");
    }
    return problems;
}

}  // namespace

std::string RecordedCommand::name() const { return commandName(code); }

SimCard::SimCard() {
    // Every other byte is non-zero, so a reader of the wrong byte shows.
    for (size_t i = 0; i < sizeof deviceInfo_; ++i) {
        reinterpret_cast<uint8_t*>(&deviceInfo_)[i] = static_cast<uint8_t>(0x80 | i);
    }
    deviceInfo_.CiPresent = 1;
    for (size_t i = 0; i < sizeof config_; ++i) {
        reinterpret_cast<uint8_t*>(&config_)[i] = static_cast<uint8_t>(0x10 + i);
    }
    config_.Setting = 0x5A;
    config_.DeviceConfig = 2;
    std::memset(&ciState_, 0, sizeof ciState_);
}

SimCard::~SimCard() = default;

HRESULT STDMETHODCALLTYPE SimCard::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, kIidUnknown) || IsEqualGUID(riid, kIidKsPropertySet)) {
        AddRef();
        *object = static_cast<IKsPropertySet*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE SimCard::AddRef() { return references_.addRef(); }

ULONG STDMETHODCALLTYPE SimCard::Release() {
    const ULONG left = references_.release();
    if (references_.count() < 0) violation("property set released more often than obtained");
    return left;
}

HRESULT STDMETHODCALLTYPE SimCard::Set(REFGUID propertySet, DWORD propertyId, LPVOID instanceData,
                                       DWORD instanceLength, LPVOID propertyData,
                                       DWORD dataLength) {
    SetTimer* const timer = timer_.load(std::memory_order_acquire);
    if (timer == nullptr) {
        return untimedSet(propertySet, propertyId, instanceData, instanceLength, propertyData,
                          dataLength);
    }
    const int64_t entered = timer->now();
    const HRESULT result =
        untimedSet(propertySet, propertyId, instanceData, instanceLength, propertyData, dataLength);
    timer->timed(entered, timer->now());
    return result;
}

HRESULT SimCard::untimedSet(REFGUID propertySet, DWORD propertyId, LPVOID instanceData,
                            DWORD instanceLength, LPVOID propertyData, DWORD dataLength) {
    if (!checkCall(propertySet, propertyId, instanceData, instanceLength, propertyData,
                   dataLength)) {
        return kCardInvalidArgument;
    }
    CommandBlock block;
    std::memcpy(&block, propertyData, sizeof block);
    if (!IsEqualGUID(block.BlockGuid, kCommandBlockGuid)) {
        violation("command block GUID " + guidText(block.BlockGuid));
        return kCardInvalidArgument;
    }
    RecordedCommand command = decode(block);
    const std::string malformed = malformedShape(command);
    Plan plan = record(command, malformed);
    if (malformed.empty()) {
        if (plan.hook) plan.hook(command);
        if (plan.server) {
            plan.result = plan.server(command, block);
        } else {
            if (plan.delay != 0) tkSleep(plan.delay);
            if (SUCCEEDED(plan.result)) {
                serve(block, command);
            } else if (plan.scribble && block.OutBuffer != 0) {
                std::memset(address(block.OutBuffer), kScribble, block.OutSize);
            }
        }
    }
    complete(plan.index, plan.result);
    return plan.result;
}

HRESULT STDMETHODCALLTYPE SimCard::Get(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD*) {
    violation("IKsPropertySet::Get called");
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE SimCard::QuerySupported(REFGUID, DWORD, DWORD*) {
    violation("IKsPropertySet::QuerySupported called");
    return E_NOTIMPL;
}

bool SimCard::checkCall(REFGUID propertySet, DWORD propertyId, LPVOID instanceData,
                        DWORD instanceLength, LPVOID propertyData, DWORD dataLength) {
    std::string problems;
    auto problem = [&problems](const std::string& text) {
        if (!problems.empty()) problems += ", ";
        problems += text;
    };
    if (!IsEqualGUID(propertySet, kCorvantaPropertySet)) {
        problem("property set " + guidText(propertySet));
    }
    if (propertyId != kCorvantaPropertyId) problem("property id " + std::to_string(propertyId));
    if (instanceData == nullptr) problem("no instance data");
    if (instanceLength != kKsPropertyHeaderSize) {
        problem("instance-data length " + std::to_string(instanceLength));
    }
    if (propertyData == nullptr) problem("no property data");
    if (dataLength != sizeof(CommandBlock)) problem("data length " + std::to_string(dataLength));
    if (problems.empty()) return true;
    violation("Set: " + problems);
    return false;
}

SimCard::Plan SimCard::record(RecordedCommand& command, const std::string& malformed) {
    TkLockGuard guard(mutex_);
    const int call = ++calls_[command.code];
    Plan plan{cleared_ + commands_.size(),
              resultFor(command.code, call),
              delayFor(command.code),
              scribble_,
              hook_,
              server_};
    if (!malformed.empty()) {
        plan.result = kCardInvalidArgument;
        violations_.push_back(command.name() + ": " + malformed);
    }
    command.sequence = tkNextSequence();
    commands_.push_back(command);
    changed_.notifyAll();
    return plan;
}

HRESULT SimCard::resultFor(uint32_t code, int call) const {
    const ResultRule* always = nullptr;
    for (const ResultRule& rule : rules_) {
        if (rule.code != code) continue;
        if (rule.onCall == call) return rule.result;
        if (rule.onCall == kEveryCall) always = &rule;
    }
    return always != nullptr ? always->result : S_OK;
}

DWORD SimCard::delayFor(uint32_t code) const {
    for (const Delay& delay : delays_) {
        if (delay.code == code) return delay.milliseconds;
    }
    return 0;
}

void SimCard::serve(const CommandBlock& block, const RecordedCommand& command) {
    uint8_t* out = address(block.OutBuffer);
    uint32_t written = 0;
    auto put = [&](const void* record, uint32_t size) {
        std::memcpy(out, record, size);
        written = size;
    };
    switch (command.code) {
        case QORLIX_IOCTL_DEVICE_INFO_READ: {
            const DeviceInfo info = [this] {
                TkLockGuard guard(mutex_);
                return deviceInfo_;
            }();
            put(&info, sizeof info);
            break;
        }
        case QORLIX_IOCTL_CONFIG_READ: {
            const ConfigBlock config = configBlock();
            put(&config, sizeof config);
            break;
        }
        case QORLIX_IOCTL_CONFIG_WRITE:
            setConfigBlock(command.inputAs<ConfigBlock>());
            break;
        case QORLIX_IOCTL_CI_GET_STATE: {
            CiState state = [this] {
                TkLockGuard guard(mutex_);
                return ciState_;
            }();
            state.CamStatus = cam_.camStatus();
            put(&state, sizeof state);
            break;
        }
        case QORLIX_IOCTL_CI_INIT_MMI:
            cam_.initMmi();
            break;
        case QORLIX_IOCTL_CI_GET_MMI: {
            std::optional<MmiObject> programmed = [this] {
                TkLockGuard guard(mutex_);
                return mmiObject_;
            }();
            const MmiObject object = programmed ? *programmed : cam_.currentObject();
            put(&object, sizeof object);
            break;
        }
        case QORLIX_IOCTL_CI_ANSWER:
            cam_.answer(command.outputOnEntryAs<MmiObject>());
            break;
        case QORLIX_IOCTL_CI_CLOSE_MMI:
            cam_.closeMmi();
            break;
        default:  // LNB, DiSEqC and the CA PMT act only on the equipment
            break;
    }
    if (block.BytesReturned != 0)
        std::memcpy(address(block.BytesReturned), &written, sizeof written);
}

void SimCard::complete(size_t index, HRESULT result) {
    TkLockGuard guard(mutex_);
    if (index >= cleared_ && index - cleared_ < commands_.size()) {
        RecordedCommand& command = commands_[index - cleared_];
        command.completed = true;
        command.result = result;
    }
    changed_.notifyAll();
}

void SimCard::violation(const std::string& what) {
    TkLockGuard guard(mutex_);
    violations_.push_back(what);
    changed_.notifyAll();
}

void SimCard::setDeviceInfo(const DeviceInfo& info) {
    TkLockGuard guard(mutex_);
    deviceInfo_ = info;
}

void SimCard::setCiPresent(bool present) {
    TkLockGuard guard(mutex_);
    deviceInfo_.CiPresent = present ? 1 : 0;
}

void SimCard::setConfigBlock(const ConfigBlock& block) {
    TkLockGuard guard(mutex_);
    config_ = block;
}

ConfigBlock SimCard::configBlock() const {
    TkLockGuard guard(mutex_);
    return config_;
}

void SimCard::setCiState(const CiState& state) {
    TkLockGuard guard(mutex_);
    ciState_ = state;
}

void SimCard::setMmiObject(const MmiObject& object) {
    TkLockGuard guard(mutex_);
    mmiObject_ = object;
}

void SimCard::clearMmiObject() {
    TkLockGuard guard(mutex_);
    mmiObject_.reset();
}

void SimCard::setResult(uint32_t code, HRESULT result, int onCall) {
    TkLockGuard guard(mutex_);
    rules_.push_back({code, result, onCall});
}

void SimCard::clearResults() {
    TkLockGuard guard(mutex_);
    rules_.clear();
}

void SimCard::setScribbleOnFailure(bool scribble) {
    TkLockGuard guard(mutex_);
    scribble_ = scribble;
}

void SimCard::setDelay(uint32_t code, DWORD milliseconds) {
    TkLockGuard guard(mutex_);
    for (Delay& delay : delays_) {
        if (delay.code == code) {
            delay.milliseconds = milliseconds;
            return;
        }
    }
    delays_.push_back({code, milliseconds});
}

void SimCard::setHook(std::function<void(const RecordedCommand&)> hook) {
    TkLockGuard guard(mutex_);
    hook_ = std::move(hook);
}

void SimCard::setServer(Server server) {
    TkLockGuard guard(mutex_);
    server_ = std::move(server);
}

void SimCard::setSetTimer(SetTimer* timer) { timer_.store(timer, std::memory_order_release); }

std::vector<RecordedCommand> SimCard::commands() const {
    TkLockGuard guard(mutex_);
    return commands_;
}

std::vector<RecordedCommand> SimCard::commands(uint32_t code) const {
    TkLockGuard guard(mutex_);
    return recordsWith(commands_, &RecordedCommand::code, code);
}

size_t SimCard::count(uint32_t code) const {
    TkLockGuard guard(mutex_);
    return countWith(commands_, &RecordedCommand::code, code);
}

std::optional<RecordedCommand> SimCard::last(uint32_t code) const {
    TkLockGuard guard(mutex_);
    return lastWith(commands_, &RecordedCommand::code, code);
}

std::vector<uint8_t> SimCard::lastCaPmt() const {
    const std::optional<RecordedCommand> sent = last(QORLIX_IOCTL_CI_SEND_PMT);
    return sent ? sent->input : std::vector<uint8_t>{};
}

void SimCard::clearCommands() {
    TkLockGuard guard(mutex_);
    cleared_ += commands_.size();
    commands_.clear();
}

std::vector<std::string> SimCard::violations() const {
    TkLockGuard guard(mutex_);
    return violations_;
}

bool SimCard::waitForCommand(uint32_t code, size_t n, DWORD timeoutMs) const {
    return waitFor(
        [code, n](const std::vector<RecordedCommand>& commands) {
            return countWith(commands, &RecordedCommand::code, code) >= n;
        },
        timeoutMs);
}

bool SimCard::waitFor(const std::function<bool(const std::vector<RecordedCommand>&)>& predicate,
                      DWORD timeoutMs) const {
    TkLockGuard guard(mutex_);
    return changed_.waitFor(guard, timeoutMs, [&] { return predicate(commands_); });
}

}  // namespace testkit
