/*
 * Keeps running counts of device commands under one mutex, so that Take can run on one thread
 * while another reads. Each getter returns a copy made under the lock, which later commands do not
 * change.
 */
#include "tools/bdaext-host/host/card_tally.h"

#include "device/device_records.h"

namespace zuvi::host {

void CardTally::Take(const testkit::RecordedCommand& command, bool failed) {
    testkit::TkLockGuard held(mutex_);
    if (failed) ++failed_commands_[command.code];
    if (command.code != QORLIX_IOCTL_CI_SEND_PMT) return;
    ++ca_pmts_;
    last_ca_pmt_at_ = Clock::now();
    // A CA PMT under three bytes is counted and timed, but has no program to be filed under.
    if (command.input.size() < 3) return;
    // Big-endian: bytes 0x01 0x2C give program 300.
    const auto program = static_cast<uint16_t>(command.input[1] << 8 | command.input[2]);
    ca_pmt_by_program_[program] = command.input;
    ca_pmt_sequence_.push_back(ProgramCaPmt{program, command.input});
}

int CardTally::CaPmts() const {
    testkit::TkLockGuard held(mutex_);
    return ca_pmts_;
}

Clock::time_point CardTally::LastCaPmtAt() const {
    testkit::TkLockGuard held(mutex_);
    return last_ca_pmt_at_;
}

std::vector<uint8_t> CardTally::CaPmtOf(uint16_t program) const {
    testkit::TkLockGuard held(mutex_);
    const auto found = ca_pmt_by_program_.find(program);
    return found == ca_pmt_by_program_.end() ? std::vector<uint8_t>{} : found->second;
}

CaPmtList CardTally::Sequence() const {
    testkit::TkLockGuard held(mutex_);
    return ca_pmt_sequence_;
}

std::map<uint32_t, int> CardTally::FailedCommands() const {
    testkit::TkLockGuard held(mutex_);
    return failed_commands_;
}

}  // namespace zuvi::host
