#include "sim/command_table.h"

#include <cstdio>

#include "device/device_records.h"

namespace testkit {

namespace {

const CommandShape kCommands[] = {
    {QORLIX_IOCTL_DISEQC_TRANSMIT, "QORLIX_IOCTL_DISEQC_TRANSMIT", sizeof(DiseqcMessage), 0, true},
    {QORLIX_IOCTL_CONFIG_WRITE, "QORLIX_IOCTL_CONFIG_WRITE", sizeof(ConfigBlock), 0, false},
    {QORLIX_IOCTL_CONFIG_READ, "QORLIX_IOCTL_CONFIG_READ", 0, sizeof(ConfigBlock), true},
    {QORLIX_IOCTL_DEVICE_INFO_READ, "QORLIX_IOCTL_DEVICE_INFO_READ", 0, sizeof(DeviceInfo), true},
    {QORLIX_IOCTL_LNB_CONTROL, "QORLIX_IOCTL_LNB_CONTROL", sizeof(LnbParams), 0, true},
    {QORLIX_IOCTL_CI_GET_STATE, "QORLIX_IOCTL_CI_GET_STATE", 0, sizeof(CiState), true},
    {QORLIX_IOCTL_CI_INIT_MMI, "QORLIX_IOCTL_CI_INIT_MMI", 0, 0, true},
    {QORLIX_IOCTL_CI_GET_MMI, "QORLIX_IOCTL_CI_GET_MMI", 0, sizeof(MmiObject), true},
    {QORLIX_IOCTL_CI_ANSWER, "QORLIX_IOCTL_CI_ANSWER", 0, sizeof(MmiObject), true},
    {QORLIX_IOCTL_CI_CLOSE_MMI, "QORLIX_IOCTL_CI_CLOSE_MMI", 0, 0, true},
    {QORLIX_IOCTL_CI_SEND_PMT, "QORLIX_IOCTL_CI_SEND_PMT", kVariableSize, 0, true},
};

}  // namespace

const CommandShape* findCommand(uint32_t code) {
    for (const CommandShape& shape : kCommands) {
        if (shape.code == code) return &shape;
    }
    return nullptr;
}

std::string commandName(uint32_t code) {
    if (const CommandShape* shape = findCommand(code)) return shape->name;
    char text[40];
    std::snprintf(text, sizeof text, "unknown command 0x%08X", static_cast<unsigned>(code));
    return text;
}

}  // namespace testkit
