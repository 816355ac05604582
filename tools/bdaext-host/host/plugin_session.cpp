/*
 * Brings a plug-in up against a simulated card and takes it down again. LoadAndCreate sets up the
 * debug capture, the library, the card with its filter and finally the instance, and stops at the
 * first step that fails. From then on the card's hook passes commands to OnCommand, which feeds
 * the host, the tally and the log. Teardown works backwards and checks that the instance, library
 * and capture exist before it uses each.
 */
#include "tools/bdaext-host/host/plugin_session.h"

#include <cstring>

#include "device/device_records.h"
#include "sim/audit.h"
#include "tools/bdaext-host/host/card_events.h"
#include "tools/bdaext-host/host/run_events.h"

namespace zuvi::host {

void PluginSession::OnCommand(const testkit::RecordedCommand& command) {
    if (command.code == QORLIX_IOCTL_CI_GET_MMI) host_.NoteScreenRead(command.sequence);
    if (command.code == QORLIX_IOCTL_CI_GET_STATE) host_.NoteStateRead(command.sequence);
    // The polls read state and screen five times a second.
    const bool poll =
        command.code == QORLIX_IOCTL_CI_GET_MMI || command.code == QORLIX_IOCTL_CI_GET_STATE;
    const bool fails = failing_.count(command.code) != 0;
    tally_.Take(command, fails);
    // Polls left out of the log have still been noted by the host and counted in the tally.
    if (poll && !o_.verbose) return;
    log_.Emit(CardEvent(command, host_.ThreadName(), fails));
}

int PluginSession::LoadAndCreate() {
    const std::string path = !o_.plugin.empty() ? o_.plugin
                             : o_.record        ? testkit::defaultRecordingPluginPath()
                                                : testkit::defaultPluginPath();
    // Settled before the library is loaded; the sink must also exist before the capture, whose
    // callback offers it each line first.
    if (o_.record) {
        std::string error;
        if (!RecordSink::IsRecordingBuild(path, error)) return log_.Fail(kExitPluginLoad, error);
        record_ = RecordSink::Open(*o_.record, error);
        if (!record_) return log_.Fail(kExitFile, error);
    }
    // Started before the library, so that lines written while it loads are caught. A line the
    // record sink takes does not reach the timeline.
    debug_ = std::make_unique<DebugCapture>([this](const std::string& line) {
        if (record_ && record_->Take(line)) return;
        log_.Emit(DebugEvent(line));
    });
    if (record_ && !debug_->active()) {
        return log_.Fail(kExitFile,
                         "--record: the debug output cannot be captured (another program "
                         "holds the system's debug-output buffer)");
    }
    DebugCapture* capture = debug_.get();
    log_.timeline().SetBeforeEmit([capture] { capture->Drain(); });
    library_ = std::make_unique<testkit::PluginLibrary>(path);
    if (!library_->loaded()) {
        return log_.Fail(kExitPluginLoad,
                         "cannot use the plug-in " + path + ": " + library_->error());
    }
    log_.Emit(LoadEvent(path));

    BdaExtInfo offline;
    // The fill makes a field the plug-in leaves unwritten stand out from one it set to zero.
    std::memset(&offline, 0xCC, sizeof offline);
    const uint8_t got = library_->getOfflineInfo(0, &offline);
    log_.Emit(InfoEvent("offline_info", "BdaExt_GetOfflineInfo", got, offline));
    if (got == 0) log_.Refused("BdaExt_GetOfflineInfo");

    card_ = std::make_unique<testkit::SimCard>();
    filter_ = std::make_unique<testkit::SimFilter>();
    filter_->addPin(testkit::inputPin(card_.get()));
    if (o_.no_cam) card_->cam().remove();
    for (const uint32_t code : o_.fail_commands) {
        card_->setResult(code, testkit::kCardDeviceFailure);
        // Mirrors the results set on the card, so that OnCommand can tell which commands are going
        // to fail.
        failing_.insert(code);
    }
    // Set before the instance is created, so that commands sent during creation are seen as well.
    card_->setHook([this](const testkit::RecordedCommand& c) { OnCommand(c); });

    JsonObject args;
    args.Str("filter", "simulated tuner, one input pin with the card's property set")
        .Bool("cam", !o_.no_cam);
    log_.CallEvent("BdaExt_CreateInstance2", "BdaExt_CreateInstance2", args);
    instance_ = library_->create(&host_, 0, filter_.get());
    if (instance_ == nullptr) return log_.Fail(kExitPluginLoad, "the plug-in created no instance");

    BdaExtInfo info;
    std::memset(&info, 0xCC, sizeof info);
    const uint8_t ok = instance_->GetInfo(&info);
    log_.Emit(InfoEvent("instance_info", "GetInfo", ok, info));
    if (ok == 0) log_.Refused("GetInfo");
    return kExitOk;
}

void PluginSession::Teardown() {
    if (instance_ != nullptr) {
        log_.CallEvent("EnableCi", "EnableCi(0)", JsonObject().Bool("on", false));
        log_.Result("EnableCi", instance_->EnableCi(0), false, "EnableCi(0)");
        log_.CallEvent("BdaExt_DestroyInstance", "BdaExt_DestroyInstance");
        library_->destroy(instance_);
        instance_ = nullptr;
        std::vector<std::string> host_problems;
        if (host_.violations() != 0) {
            host_problems.push_back(std::to_string(host_.violations()) + " wrong host calls");
        }
        // Comes after the destroy, to judge the state the instance leaves behind, and while the
        // card and filter still exist.
        const std::vector<std::string> problems =
            testkit::auditPartners(*card_, *filter_, host_problems);
        log_.Emit(CheckEvent(problems));
        if (!problems.empty()) log_.Fail(kExitPluginFailed, "the plug-in left problems behind");
    }
    if (library_ && library_->loaded()) {
        // Unloaded before the last drain, so that a line written during the unload still reaches
        // the timeline or the recording.
        library_.reset();
        log_.Emit(MakeEvent("unload", "host", "plug-in unloaded"));
    }
    if (debug_) debug_->Drain();
    // The callback holds a raw pointer to the capture, so it has to go before the capture does.
    log_.timeline().SetBeforeEmit(nullptr);
    debug_.reset();
    // Counted once the capture is gone and no further line can add a record.
    if (record_ && record_->Records() == 0) {
        log_.Fail(kExitPluginLoad, "--record: the plug-in wrote no recording (" + record_->path() +
                                       "): is it the recording build, Corvanta-record.zUVI?");
    }
}

}  // namespace zuvi::host
