// A host built as Microsoft's compiler builds one (clang for the MSVC
// target, no C or C++ runtime, entry point of its own), driving the shipped
// DLL through a whole session: the offline record, creation, the record of
// the instance, the host object, LNB power, a repeated DiSEqC message, a
// service whose CA PMT reaches the card, a menu and an enquiry answered, and
// destruction with every COM reference given back. Exit code 0 when every
// check held.
#include "testkit/reference_pmt_bytes.h"
#include "tests/msvc_host/msvc_card.h"
#include "tests/msvc_host/msvc_filter.h"
#include "tests/msvc_host/msvc_host.h"

using namespace msvc_host;

namespace {

constexpr uint32_t kPathChars = 260;
constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kDiseqcDelayMs = 20;
constexpr uint16_t kPmtPid = 0x0100;
constexpr uint16_t kProgram = 18;  // the reference PMT's

// There is no C runtime to run dynamic initialisers, so each of these globals must be built at
// compile time. constinit turns a constructor that stops being constexpr into a compile error
// instead of an object that never gets constructed.
constinit CTunerCard g_card;
constinit CTunerFilter g_filter(g_card);
constinit CHost g_host;
constinit Seen<MmiMenuMsg> g_menu;  // the host's copy of the last menu
// Set first thing in HostMain. The checks compare it with the thread of each notification or card
// command to tell the host's own calls from the worker's.
uint32_t g_mainThread = 0;

// Ends the process from wherever it is called, so code after a failed Check followed by Finish()
// may rely on what that check tested. The exit code is only 0 or 1; the number of failures appears
// in the printed line.
[[noreturn]] void Finish() {
    SayNumber("msvc_abi_host: ", static_cast<uint32_t>(PassedChecks()), " checks passed");
    SayNumber("msvc_abi_host: ", static_cast<uint32_t>(FailedChecks()), " checks failed");
    ExitProcess(FailedChecks() == 0 ? 0 : 1);
}

// The plug-in beside this program, loaded by its full path as a host does.
HMODULE LoadPlugin() {
    static const wchar_t kFile[] = L"Corvanta.zUVI";
    wchar_t path[kPathChars];
    const uint32_t length = GetModuleFileNameW(nullptr, path, kPathChars);
    // A result equal to the buffer size means the path was cut short, so it is refused just like a
    // failure (0).
    if (length == 0 || length >= kPathChars) return nullptr;
    uint32_t cut = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (path[i] == L'\\') cut = i + 1;
    }
    // The element count of kFile includes its NUL: 13 characters and the terminator make 14, so
    // cut may be at most 246. The loop below copies that NUL too, which ends the path where the
    // longer program name used to continue.
    if (cut + sizeof kFile / sizeof kFile[0] > kPathChars) return nullptr;
    for (uint32_t i = 0; i < sizeof kFile / sizeof kFile[0]; ++i) path[cut + i] = kFile[i];
    return LoadLibraryW(path);
}

// A missing export is recorded as a failed check under its own name and comes back as a null
// function pointer. The caller must look at FailedChecks() before calling through the result.
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    void* address = GetProcAddress(module, name);
    Check(address != nullptr, name);
    return reinterpret_cast<Fn>(address);
}

// Polls until done() holds or the wait ends; false on a time-out.
template <typename Done>
bool WaitUntil(Done done) {
    const uint32_t start = GetTickCount();
    while (!done()) {
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from
        // 0xFFFFFFF0 to 0x10 gives 0x20, that is 32 ms. The condition is tested before the clock,
        // so one that already holds succeeds without sleeping.
        if (GetTickCount() - start > kWaitMs) return false;
        Sleep(2);
    }
    return true;
}

// Refreshes g_menu from the host on every call, so once a WaitUntil on this function succeeds,
// g_menu holds the very menu that matched and the checks after it can read it without asking
// again. Count is tested because the record is all zeros until a first menu has come.
bool MenuTitled(const wchar_t* title) {
    g_host.LastMenu(g_menu);
    return g_menu.Count > 0 && SameText(g_menu.Last.Title, title);
}

void CheckOfflineInfo(BdaExtGetOfflineInfoFn getOfflineInfo) {
    static const uint8_t kOffline[33] = {0x21, 0, 0, 0, 0, 0, 0,    0,    1,    1,   1,
                                         1,    1, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t record[40];
    // The buffer is 7 bytes longer than the record and filled with 0xEE, so a byte the plug-in
    // fails to write differs from the expected record, and a write past byte 32 changes the tail.
    memset(record, 0xEE, sizeof record);
    Check(getOfflineInfo(0x1234, reinterpret_cast<BdaExtInfo*>(record)) == 1,
          "BdaExt_GetOfflineInfo returns true");
    uint8_t expected[33];
    memcpy(expected, kOffline, sizeof expected);
    // These loops decide bytes 16 to 32 of the expectation, four of 0xFF and then thirteen zeros,
    // so only the first 16 bytes of kOffline reach the comparison.
    for (int i = 16; i < 20; ++i) expected[i] = 0xFF;
    for (int i = 20; i < 33; ++i) expected[i] = 0;
    Check(SameBytes(record, expected, sizeof expected), "the offline record's 33 bytes");
    Check(record[33] == 0xEE && record[39] == 0xEE, "nothing written past the offline record");
}

void CheckInstanceInfo(IBdaExtInterface* ext) {
    uint8_t record[33];
    memset(record, 0xEE, sizeof record);
    Check(ext->GetInfo(reinterpret_cast<BdaExtInfo*>(record)) == 1, "GetInfo returns true");
    // The list stops at byte 16, the card's configuration byte; bytes 17 to 32 are zero by
    // initialisation and are compared as well. Byte 16 is where the offline record has the first
    // of its 0xFF bytes.
    static const uint8_t kExpected[33] = {
        0x21, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, kCardDeviceConfig};
    Check(SameBytes(record, kExpected, sizeof kExpected),
          "GetInfo: CI available and the card's configuration byte as DeviceConfig");
    Check(ext->Reserved13() == 0 && ext->Reserved14() == 0 && ext->Reserved15() == 0 &&
              ext->Reserved16() == 0,
          "entries 13 to 16 return false");
}

// A host object as this compiler makes one: a class whose 19th virtual
// operation InvokeHostObject calls, with the object as `this`.
class CHostObject {
public:
    explicit constexpr CHostObject(HRESULT result) : m_Result(result) {}
    // The order of declaration is the vtable layout. Entry18 must stay in slot 18, which is byte
    // offset 144 with 8-byte pointers, so no virtual function, destructor included, may be added
    // before it. A call that lands in one of these fillers leaves m_Calls at 0 and so fails the
    // checks.
    virtual HRESULT ZUVI_COM Entry0() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry1() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry2() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry3() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry4() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry5() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry6() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry7() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry8() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry9() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry10() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry11() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry12() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry13() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry14() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry15() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry16() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry17() { return kNotImplemented; }
    virtual HRESULT ZUVI_COM Entry18(int32_t code, uintptr_t first, uintptr_t second) {
        ++m_Calls;
        m_Self = this;
        m_Code = code;
        m_First = first;
        m_Second = second;
        return m_Result;
    }

    const HRESULT m_Result;
    uint32_t m_Calls = 0;
    // The `this` that arrived, kept to compare with the object's address: equality shows that the
    // pointer was passed on unadjusted.
    const CHostObject* m_Self = nullptr;
    int32_t m_Code = 0;
    uintptr_t m_First = 0;
    uintptr_t m_Second = 0;
};

// Entry 18 of the host's own object gets the object, 23 and both values bit
// for bit, in either build (the recording build passes its call through).
void InvokeHostObject(IBdaExtInterface* ext) {
    // Both values have their top bit set and differ in their two halves, so a cut to 32 bits would
    // show: kFirst would arrive as 0x76543210 and kSecond as 1.
    constexpr uintptr_t kFirst = 0xFEDCBA9876543210u;
    constexpr uintptr_t kSecond = 0x8000000000000001u;
    // S_FALSE is a success code other than S_OK, so a result of 1 here shows that any non-negative
    // HRESULT counts as true, not just zero.
    CHostObject positive(kFalse);
    Check(ext->InvokeHostObject(&positive, kFirst, kSecond) == 1,
          "InvokeHostObject is true for S_FALSE");
    Check(positive.m_Calls == 1 && positive.m_Self == &positive && positive.m_Code == 23 &&
              positive.m_First == kFirst && positive.m_Second == kSecond,
          "entry 18 gets the host's object, 23 and both values");
    CHostObject negative(kNoInterface);
    Check(ext->InvokeHostObject(&negative, 1, 2) == 0 && negative.m_Calls == 1,
          "InvokeHostObject is false for a negative HRESULT");
}

// Must run right after the instance is created, before another call makes the card record more
// commands: each Expect in this program lists only what was sent since the one before. The block
// written back has to equal the one read, byte 1 holding the card's configuration and the bytes
// from 2 on the card's filler pattern.
void CheckCreation() {
    uint8_t config[kConfigBlockSize] = {0, kCardDeviceConfig};
    for (uint32_t i = 2; i < kConfigBlockSize; ++i) config[i] = ConfigFiller(i);
    const ExpectedCommand expected[] = {
        {kDeviceInfoRead, nullptr, 0},
        {kConfigRead, nullptr, 0},
        {kConfigWrite, config, sizeof config},
    };
    g_card.Expect("creation reads the device information and the configuration, writes it back",
                  expected, 3);
}

void LnbPowerAndDiseqc(IBdaExtInterface* ext) {
    g_host.Note(" SetLnbPower(1)");
    Check(ext->SetLnbPower(1) == 1, "SetLnbPower(1) returns true");
    // The remaining 19 bytes are zero, so any other LNB parameter the plug-in filled in would fail
    // the comparison.
    const uint8_t power[20] = {1};
    const ExpectedCommand lnb[] = {{kLnbControl, power, sizeof power}};
    g_card.Expect("SetLnbPower(1) sends LNB parameters with only Power set", lnb, 1);

    g_host.Note(" SendSatCommand: DiSEqC E0 10 38 F0, three times");
    SatCommand command;
    // Clears the fields not set below, so the plug-in sees no stack leftovers in them.
    memset(&command, 0, sizeof command);
    const uint8_t message[] = {0xE0, 0x10, 0x38, 0xF0};
    memcpy(command.Message, message, sizeof message);
    command.MessageLength = sizeof message;
    command.RepeatCount = 3;
    command.RepeatDelay = kDiseqcDelayMs;
    const uint32_t start = GetTickCount();
    Check(ext->SendSatCommand(&command) == 1, "SendSatCommand returns true");
    const uint32_t elapsed = GetTickCount() - start;
    // GetTickCount moves in steps of up to 16 ms.
    Check(elapsed + 16 >= 2 * kDiseqcDelayMs, "two pauses between three transmissions");
    Check(g_card.ThreadOf(kDiseqcTransmit) == g_mainThread, "DiSEqC goes out on the host's thread");
    // The expected block starts with the message length as a 32-bit little-endian 4, followed by
    // the four message bytes; the rest is zero. Only the first message byte differs in the
    // repeats.
    const uint8_t first[16] = {4, 0, 0, 0, 0xE0, 0x10, 0x38, 0xF0};
    const uint8_t repeated[16] = {4, 0, 0, 0, 0xE1, 0x10, 0x38, 0xF0};
    const ExpectedCommand diseqc[] = {{kDiseqcTransmit, first, sizeof first},
                                      {kDiseqcTransmit, repeated, sizeof repeated},
                                      {kDiseqcTransmit, repeated, sizeof repeated}};
    g_card.Expect("a repeated DiSEqC message: E0 first, then E1", diseqc, 3);
}

// Needs CI enabled first, because the worker does the job: SetService makes it ask for the PMT
// section, OnSection hands that section over, and the worker then sends the CA PMT and stops its
// request. The host's thread only waits for the two filter calls and then checks what was
// recorded.
void ServiceToCaPmt(IBdaExtInterface* ext) {
    g_host.Note(" SetService(program 18)");
    ServiceRecord record;
    memset(&record, 0, sizeof record);
    record.ProgramNumber = kProgram;
    record.PmtPid = kPmtPid;
    record.PrimaryPid = 0x0101;
    record.Tracks[0].Pid = 0x0102;
    record.SelectedTrack = 0;
    // Must be the same text HostMain gives to g_host.Begin, since the host compares the cookie of
    // arriving records with that one. The array is 14 bytes with its NUL; the copy takes 13 and
    // leaves the NUL out.
    const char kCookie[] = "MSVC-HOST-018";
    static_assert(sizeof kCookie - 1 == sizeof(ServiceCookie), "13 cookie bytes");
    memcpy(&record.Cookie, kCookie, sizeof record.Cookie);
    ext->SetService(&record, 1);

    Check(WaitUntil([] { return g_host.Starts().Count > 0; }),
          "the worker asks for the PMT section");
    const SectionCall start = g_host.Starts();
    Check(start.Count == 1 && start.Pid == kPmtPid && start.Program == kProgram,
          "StartSectionFilter(PMT PID 0x100, program 18), once");
    Check(start.Thread != g_mainThread, "StartSectionFilter arrives on the worker");

    g_host.Note(" OnSection(the reference PMT)");
    ext->OnSection(testkit::kReferencePmtBytes, sizeof testkit::kReferencePmtBytes);
    // Nothing here waits for the CA PMT itself, so the card checks below count on it having
    // reached the card before StopSectionFilter is called.
    Check(WaitUntil([] { return g_host.Stops().Count > 0; }), "the worker stops its request");
    const SectionCall stop = g_host.Stops();
    Check(stop.Count == 1 && stop.Request == CHost::kRequestId,
          "StopSectionFilter with the host's request id, once");
    Check(stop.Thread != g_mainThread, "StopSectionFilter arrives on the worker");
    Check(g_card.ThreadOf(kCiSendPmt) == stop.Thread, "the CA PMT goes out on the worker");
    const ExpectedCommand caPmt[] = {
        {kCiSendPmt, testkit::kReferenceCaPmtBytes, sizeof testkit::kReferenceCaPmtBytes}};
    g_card.Expect("the card receives the reference CA PMT", caPmt, 1);
}

// Goes straight after OpenMmi and needs no wait, because these statuses are delivered on the
// calling thread before OpenMmi returns.
void CheckHostStatuses() {
    CiStatusMsg statuses[CHost::kKeptStatuses];
    const int count = g_host.TakeHostStatuses(statuses);
    const wchar_t* kWaiting = L"Wait data or no inserted CAM";
    Check(count == 2, "OpenMmi reports two statuses on the host's thread");
    // With another count the array entries read below may never have been filled, so their
    // contents are not looked at.
    if (count != 2) return;
    Check(statuses[0].Slot == 0 && statuses[0].Status == 2 && SameText(statuses[0].Text, kWaiting),
          "slot 0: a module, waiting for data");
    Check(statuses[1].Slot == 1 && statuses[1].Status == 0 && SameText(statuses[1].Text, kWaiting),
          "slot 1: no module");
}

void MenuAndEnquiry(IBdaExtInterface* ext) {
    g_host.Note(" OpenMmi(0)");
    Check(ext->OpenMmi(0) == 1, "OpenMmi(0) returns true");
    const ExpectedCommand init[] = {{kCiInitMmi, nullptr, 0}};
    g_card.Expect("OpenMmi initialises the MMI", init, 1);
    CheckHostStatuses();

    Check(WaitUntil([] { return MenuTitled(L"Main menu"); }), "the module's menu arrives");
    // A reference into g_menu, not a copy: the next MenuTitled poll overwrites what it shows, so
    // it may only be used before the wait for the enquiry.
    const MmiMenuMsg& menu = g_menu.Last;
    Check(menu.IsMenu == 1 && menu.Count == 3 && SameText(menu.Subtitle, L"Module in slot 0") &&
              SameText(menu.BottomText, L"Select, 0 = exit") &&
              SameText(menu.Items[0], L"Status") && SameText(menu.Items[1], L"Change PIN") &&
              SameText(menu.Items[2], L"About") && menu.Items[3][0] == 0,
          "the menu: subtitle, bottom text and three items, in UTF-16");
    Check(g_menu.Thread != g_mainThread, "menus arrive on the worker");
    // Read without a wait of its own, so it relies on the worker having reported this status by
    // the time the menu arrived.
    const Seen<CiStatusMsg> status = g_host.LastWorkerStatus();
    Check(status.Count > 0 && status.Last.Slot == 0 && status.Last.Status == 2 &&
              SameText(status.Last.Text, L"Main menu"),
          "the worker reports the module with the menu's title");

    g_host.Note(" AnswerMmi(0, 2): Change PIN");
    Check(ext->AnswerMmi(0, 2, nullptr) == 1, "AnswerMmi with a choice returns true");
    static uint8_t choice[kMmiObjectSize];  // static: large records stay off the stack
    // Static storage starts out zeroed, and the whole object is compared, so a byte the plug-in
    // sets anywhere other than in these two fields fails the check.
    choice[1420] = 2;                       // Choice
    choice[1680] = 2;                       // Type: menu answer
    const ExpectedCommand menuAnswer[] = {{kCiAnswer, choice, sizeof choice}};
    g_card.Expect("a menu answer: only Choice and Type set", menuAnswer, 1);

    // The enquiry reaches the host as two notifications, its text as a menu record and its
    // parameters as an enquiry record. Both must be in before either is checked.
    Check(WaitUntil([] { return MenuTitled(L"Change PIN") && g_host.LastEnquiry().Count > 0; }),
          "the module's enquiry arrives");
    Check(g_menu.Last.IsMenu == 0 && g_menu.Last.Count == 1 &&
              SameText(g_menu.Last.Items[0], L"Enter PIN"),
          "an enquiry's text: no menu, the prompt as its one entry");
    const Seen<MmiEnquiryMsg> enquiry = g_host.LastEnquiry();
    Check(enquiry.Last.Slot == 0 && enquiry.Last.AnswerLength == 4 && enquiry.Last.Blind == 1,
          "the enquiry: slot 0, four characters, hidden");

    g_host.Note(" AnswerMmi(0, -1, \"1234\")");
    Check(ext->AnswerMmi(0, -1, L"1234") == 1, "AnswerMmi with a text returns true");
    static uint8_t answer[kMmiObjectSize];
    answer[1160] = 4;  // AnswerLength
    // Copies the four characters without a terminator; the zero after them comes from the static
    // buffer. Choice stays 0 in the expected object although the call passes -1.
    memcpy(answer + 1424, "1234", 4);
    answer[1680] = 3;  // Type: enquiry answer
    const ExpectedCommand textAnswer[] = {{kCiAnswer, answer, sizeof answer}};
    g_card.Expect("an enquiry answer: the text in the ANSI code page, its length and Type",
                  textAnswer, 1);

    Check(WaitUntil([] { return MenuTitled(L"Menu closed!"); }),
          "the module's closed menu is reported");
    g_host.Note(" CloseMmi(0)");
    Check(ext->CloseMmi(0) == 1, "CloseMmi(0) returns true");
    const ExpectedCommand close[] = {{kCiCloseMmi, nullptr, 0}};
    g_card.Expect("CloseMmi closes the MMI", close, 1);
}

void DisableCi(IBdaExtInterface* ext) {
    g_host.Note(" EnableCi(0)");
    Check(ext->EnableCi(0) == 1, "EnableCi(0) returns true");
    Check(ext->IsCiEnabled() == 0, "CI is disabled");
    // Both counts are taken after EnableCi(0) has returned, so they are final if the worker has
    // ended by then. A worker still running would have 600 ms to raise one of them.
    const int notifications = g_host.Notifications();
    const int polls = g_card.Polls();
    Sleep(3 * 200);  // three of the worker's waits
    Check(g_host.Notifications() == notifications && g_card.Polls() == polls,
          "no worker runs after EnableCi(0): no notification, no poll");
    g_card.Expect("disabling CI sends nothing", nullptr, 0);
}

// A count of 1 is the reference each static object holds on itself, so 1 everywhere and no live
// pin enumerator means the plug-in has released all it took.
void CheckReferences(const char* when) {
    const bool back = g_filter.References() == 1 && g_filter.Pin(0).References() == 1 &&
                      g_filter.Pin(1).References() == 1 && g_filter.Pin(2).References() == 1 &&
                      CEnumPins::Live() == 0;
    Check(back, when);
}

}  // namespace

// The program's entry point, with no runtime beneath it to return to, so every path ends in
// Finish(). The steps share one plug-in instance and one card log, and each relies on the state
// its predecessor left, so they cannot be reordered freely.
extern "C" [[noreturn]] void HostMain() {
    g_mainThread = GetCurrentThreadId();
    ServiceCookie cookie;
    memcpy(&cookie, "MSVC-HOST-018", sizeof cookie);
    // Comes before the plug-in is loaded, so the thread id and cookie are in place when the first
    // notification arrives.
    g_host.Begin(g_mainThread, cookie);

    HMODULE plugin = LoadPlugin();
    if (!Check(plugin != nullptr, "LoadLibraryW loads Corvanta.zUVI beside the host")) Finish();
    auto getOfflineInfo = Export<BdaExtGetOfflineInfoFn>(plugin, "BdaExt_GetOfflineInfo");
    auto createInstance = Export<BdaExtCreateInstance2Fn>(plugin, "BdaExt_CreateInstance2");
    auto destroyInstance = Export<BdaExtDestroyInstanceFn>(plugin, "BdaExt_DestroyInstance");
    // Stops here if an export was missing, as the pointers are called without a further test.
    if (FailedChecks() != 0) Finish();

    g_host.Note(" BdaExt_GetOfflineInfo");
    CheckOfflineInfo(getOfflineInfo);

    g_host.Note(" BdaExt_CreateInstance2");
    IBdaExtInterface* ext = createInstance(&g_host, 0, &g_filter);
    if (!Check(ext != nullptr, "BdaExt_CreateInstance2 gives an instance")) Finish();
    CheckCreation();
    // Pin 1 stands at 2, its own reference and the one the instance keeps. The filter and the
    // other pins are back at 1, so whatever was taken while searching for the pin has been
    // released.
    Check(g_filter.References() == 1 && g_filter.Pin(1).References() == 2 &&
              g_filter.Pin(0).References() == 1 && g_filter.Pin(2).References() == 1 &&
              CEnumPins::Live() == 0,
          "the instance keeps the property set of the last input pin, nothing else");
    CheckInstanceInfo(ext);
    InvokeHostObject(ext);

    LnbPowerAndDiseqc(ext);

    g_host.Note(" EnableCi(1)");
    Check(ext->EnableCi(1) == 1, "EnableCi(1) returns true");
    Check(ext->IsCiEnabled() == 1, "CI is enabled");
    ServiceToCaPmt(ext);
    MenuAndEnquiry(ext);
    DisableCi(ext);

    g_host.Note(" BdaExt_DestroyInstance");
    destroyInstance(ext);
    CheckReferences("every COM reference is given back");
    g_card.Expect("destruction sends nothing", nullptr, 0);
    // Only after the instance is destroyed, since unloading unmaps the code its calls run in.
    Check(FreeLibrary(plugin) != 0, "FreeLibrary");
    Finish();
}
