#include <algorithm>
#include <cstring>

#include "link/link.h"
#include "link/link_settings.h"
#include "link/register_map.h"

namespace kqr {
namespace {

constexpr int kPollSleepMs = 3;
constexpr int kReadPolls = 30;
constexpr int kWritePolls = 100;
constexpr int kAttempts = 3;

}  // namespace

int Link::send(const char* text, int length) {
    return port_.write(reinterpret_cast<const std::uint8_t*>(text), length);
}

// Runs up to `polls` polls; each sleeps, pumps, and looks at one new frame slot.
template <typename Judge>
Link::Match Link::poll_for(int& scan, Judge judge, int polls) {
    for (int i = 0; i < polls; ++i) {
        clock_.sleep_ms(kPollSleepMs);
        pump_receive();
        if (scan == frame_write_) continue;
        const std::uint8_t* slot = frame_slot(scan);
        const Match m = judge(slot[0], slot + 1);
        if (m != Match::None) return m;
        scan = (scan + 1) % kFrameSlots;
    }
    return Match::None;
}

std::uint8_t Link::modbus_read(std::uint8_t node, std::uint8_t segment, std::uint8_t offset,
                               int count, void* destination) {
    if (!port_.is_open()) return 0;
    count = std::clamp(count, 1, reg::kMaxReadCount);
    char request[6 * 2 + 6] = {static_cast<char>(node),
                               static_cast<char>(reg::kFnRead),
                               static_cast<char>(segment),
                               static_cast<char>(offset),
                               0,
                               static_cast<char>(count)};
    const int length = encode_frame(request, 6);
    auto* out = static_cast<std::uint8_t*>(destination);
    const auto byte_count = static_cast<std::uint8_t>(2 * count);

    std::uint8_t answered = 0;
    auto judge = [&](std::uint8_t len, const std::uint8_t* f) {
        // The length check keeps a short answer that claims more bytes than it
        // carries from passing stale slot bytes off as register data.
        if (len != 0 && f[1] == reg::kFnRead && f[2] == byte_count && len >= 3 + byte_count) {
            std::memcpy(out, f + 3, byte_count);
            answered = f[0];
            return Match::Good;
        }
        if (len == 3 && f[1] == (reg::kFnRead | reg::kExceptionFlag)) return Match::Exception;
        return Match::None;
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        out[0] = 0;
        int scan = frame_write_;
        send(request, length);
        const Match m = poll_for(scan, judge, kReadPolls);
        if (m == Match::Good) return answered;
        if (m == Match::Exception) return 0;
    }
    return 0;
}

std::uint8_t Link::modbus_write_single_reg(std::uint8_t node, std::uint8_t segment,
                                           std::uint8_t offset, std::uint16_t value) {
    if (!port_.is_open()) return 0;
    char request[6 * 2 + 6] = {
        static_cast<char>(node),         static_cast<char>(reg::kFnWriteSingle),
        static_cast<char>(segment),      static_cast<char>(offset),
        static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    const int length = encode_frame(request, 6);

    std::uint8_t answered = 0;
    auto judge = [&](std::uint8_t len, const std::uint8_t* f) {
        if (len == 6 && f[1] == reg::kFnWriteSingle && f[2] == segment && f[3] == offset) {
            answered = f[0];
            return Match::Good;
        }
        if (len == 3 && f[1] == (reg::kFnWriteSingle | reg::kExceptionFlag))
            return Match::Exception;
        return Match::None;
    };
    int scan = frame_write_;
    send(request, length);
    return poll_for(scan, judge, kWritePolls) == Match::Good ? answered : 0;
}

std::uint8_t Link::modbus_write_multiple_reg(std::uint8_t node, std::uint8_t segment,
                                             std::uint8_t offset, int count, const void* source) {
    if (!port_.is_open()) return 0;
    count = std::clamp(count, 1, reg::kMaxWriteCount);
    const int n = 7 + 2 * count;
    char request[(7 + 2 * reg::kMaxWriteCount) * 2 + 6];
    request[0] = static_cast<char>(node);
    request[1] = static_cast<char>(reg::kFnWriteMultiple);
    request[2] = static_cast<char>(segment);
    request[3] = static_cast<char>(offset);
    request[4] = 0;
    request[5] = static_cast<char>(count);
    request[6] = static_cast<char>(2 * count);
    std::memcpy(request + 7, source, static_cast<std::size_t>(2 * count));
    const int length = encode_frame(request, n);

    std::uint8_t answered = 0;
    auto judge = [&](std::uint8_t len, const std::uint8_t* f) {
        if (len == 6 && f[1] == reg::kFnWriteMultiple && f[2] == segment && f[3] == offset) {
            answered = f[0];
            return Match::Good;
        }
        if (len == 3 && f[1] == (reg::kFnWriteMultiple | reg::kExceptionFlag))
            return Match::Exception;
        return Match::None;
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int scan = frame_write_;
        send(request, length);
        const Match m = poll_for(scan, judge, kWritePolls);
        if (m == Match::Good) return answered;
        if (m == Match::Exception) return 0;
    }
    return 0;
}

std::uint8_t Link::transfer_eeprom_block(std::uint8_t* buffer, BlockCommand command, int block) {
    if (!port_.is_open()) return 0;
    if (block < 0 || block >= reg::kEepromBlocks) return 0;
    const std::uint8_t node = active_node_;
    modbus_write_single_reg(node, reg::kUnlock.segment, reg::kUnlock.offset,
                            unlock_words().block_window);
    const auto half = reg::kBlockWindowHalf;
    if (command == BlockCommand::Load) {
        modbus_write_single_reg(node, reg::kBlockCommand.segment, reg::kBlockCommand.offset,
                                static_cast<std::uint16_t>(reg::kBlockFetch << 8 | block));
        modbus_read(node, reg::kBlockWindowLow.segment, reg::kBlockWindowLow.offset, half, buffer);
        return modbus_read(node, reg::kBlockWindowHigh.segment, reg::kBlockWindowHigh.offset, half,
                           buffer + 2 * half);
    }
    modbus_write_multiple_reg(node, reg::kBlockWindowLow.segment, reg::kBlockWindowLow.offset, half,
                              buffer);
    modbus_write_multiple_reg(node, reg::kBlockWindowHigh.segment, reg::kBlockWindowHigh.offset,
                              half, buffer + 2 * half);
    return modbus_write_single_reg(node, reg::kBlockCommand.segment, reg::kBlockCommand.offset,
                                   static_cast<std::uint16_t>(reg::kBlockStore << 8 | block));
}

std::uint8_t Link::AccessEEPROM(SegmentMode mode, std::uint8_t segment) {
    if (!port_.is_open()) return 0;
    const std::uint8_t node = active_node_;
    modbus_write_single_reg(node, reg::kUnlock.segment, reg::kUnlock.offset,
                            unlock_words().segment);
    std::uint8_t high = reg::kSegmentLoad;
    if (mode == SegmentMode::Save) high = reg::kSegmentSave;
    if (mode == SegmentMode::Erase) high = reg::kSegmentErase;
    return modbus_write_single_reg(node, reg::kSegmentCommand.segment, reg::kSegmentCommand.offset,
                                   static_cast<std::uint16_t>(high << 8 | segment));
}

}  // namespace kqr
