// The host of a replay: each notification of the plug-in is written as the
// recording build writes it and compared by the script, which gives back
// the recorded host's result (a section request's id).
#pragma once

#include "include/bda_ext_interface.h"
#include "sim/replay_card.h"

namespace testkit {

class ReplayHost final : public IBdaExtHost {
public:
    explicit ReplayHost(ReplayScript& script) : script_(script) {}

    void Reserved0() override;
    int32_t StartSectionFilter(uint32_t pid, uint32_t programNumber) override;
    int32_t StopSectionFilter(int32_t requestId) override;
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override;
    int32_t OnMmiEnquiry(const MmiEnquiryMsg* enquiry) override;
    int32_t OnCiStatus(const CiStatusMsg* status) override;

private:
    ReplayScript& script_;
};

}  // namespace testkit
