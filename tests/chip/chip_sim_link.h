// Connects an I/O hub's MCU transport to the simulated MCU: a command goes out as a package in
// zero-padded 64-byte pieces; everything the MCU queued in answer is read back at once and handed
// to the hub's receive side (acknowledgement, incoming data, its processing), before the send
// returns. So each command's answer is complete when the hub starts waiting, whatever the clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/DIRO/CmdOut.h"
#include "driver/DIRO/IoHub.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "sim/sim_mcu.h"
#include "sim/sim_package.h"

namespace diro::test {

class ChipSimLink {
public:
    explicit ChipSimLink(sim::SimMcuConfig config = {}) : mcu(std::move(config))
    {
        hub = IoHubCreate(nullptr);
        const McuIo io = {IoReadRawStub, IoWriteRawStub, SendCmd, IoWriteTlsStub};
        IoHubSetIo(hub, &io, sizeof(io), this);
    }
    ~ChipSimLink() { IoHubFree(hub); }
    ChipSimLink(const ChipSimLink&) = delete;
    ChipSimLink& operator=(const ChipSimLink&) = delete;

    sim::SimMcu mcu;
    IoHub* hub = nullptr;
    // Messages nobody waited for (finger-detect events), as the MCU sent them.
    std::vector<sim::SimReceivedCommand> unsolicited;
    // When set, the next reply is cut to this many bytes before it is delivered.
    int truncateNextReply = -1;
    // When set, an image's frame is handed on as the filter makes it (the MCU layer hands the
    // waiting command the parsed image, not the frame).
    std::function<std::vector<BYTE>(const std::vector<BYTE>&)> imageFilter;

private:
    static BOOL SendCmd(PVOID context, WDFIOTARGET, UINT16 cmd, const BYTE* buffer, UINT32 length, UINT32)
    {
        auto* self = static_cast<ChipSimLink*>(context);
        const auto package =
            sim::SimPackageCommand(static_cast<std::uint8_t>(cmd), std::span<const BYTE>(buffer, length));
        if (package.empty()) return FALSE;
        for (std::size_t at = 0; at < package.size(); at += sim::kSimUsbPiece) {
            std::vector<BYTE> piece(sim::kSimUsbPiece, 0);
            const std::size_t n = std::min(sim::kSimUsbPiece, package.size() - at);
            std::copy_n(package.begin() + static_cast<std::ptrdiff_t>(at), n, piece.begin());
            ULONG written = 0;
            if (self->mcu.BulkOut(sim::SimMcu::kBulkOutEndpoint, piece, &written) != STATUS_SUCCESS)
                return FALSE;
        }
        self->Deliver(static_cast<std::uint8_t>(cmd));
        return TRUE;
    }

    void Deliver(std::uint8_t sent)
    {
        while (mcu.QueuedPackages() > 0) {
            std::vector<BYTE> bytes(0x10000);
            ULONG read = 0;
            if (mcu.BulkIn(sim::SimMcu::kBulkInEndpoint, bytes, &read) != STATUS_SUCCESS) return;
            bytes.resize(read);
            sim::SimPackageView view{};
            if (sim::SimPackageDecode(bytes, sim::SimDirection::ToHost, &view) != sim::SimDecode::Ok)
                continue;
            if (view.command == sim::kSimCmdAck) {
                IoHubNotifyAck(hub);
                continue;
            }
            std::vector<BYTE> data(view.message.begin(), view.message.end());
            // As the MCU layer hands them on: an image without its 5 head bytes, a manual base
            // without its interrupt and touch words.
            if (view.command == sim::kSimCmdImage && data.size() >= sim::kSimImageHead) {
                data.erase(data.begin(), data.begin() + sim::kSimImageHead);
                if (imageFilter) data = imageFilter(data);
            }
            if (view.command == 0x36 && data.size() >= 4) data.erase(data.begin(), data.begin() + 4);
            if (view.command != sent || sent == 0x32 || sent == 0x34) {
                unsolicited.push_back({view.command, data});
                continue;
            }
            if (truncateNextReply >= 0) {
                data.resize(std::min<std::size_t>(data.size(), static_cast<std::size_t>(truncateNextReply)));
                truncateNextReply = -1;
            }
            CmdOut* record = nullptr;
            IoHubNotifyDataIn(hub, view.command, &record);
            if (record == nullptr) continue;
            IoHubNotifyDataProcessed(hub, record, view.command, data.data(),
                                     static_cast<UINT32>(data.size()));
            CmdOutRelease(record);
        }
    }
};

} // namespace diro::test
