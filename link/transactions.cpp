/*
 * Carries out Link's register reads and writes and its EEPROM commands over the serial port. Each
 * request is built, framed in place by encode_frame and handed to exchange, which sends it, polls
 * the port and matches arrived frames to requests through owed_. Frames sit in a ring of
 * kFrameSlots slots that attribute_arrived walks in arrival order, offering each to owed_ once. A
 * frame counts only when owed_ attributes it to the call number that exchange took from calls_.
 * The EEPROM operations chain an unlock write and command writes to active_node_, and they succeed
 * only when every step returns nonzero.
 */
#include <algorithm>
#include <cstring>

#include "link/link.h"
#include "link/link_settings.h"
#include "link/register_map.h"

namespace kqr {
namespace {

// A read attempt polls up to 30 times with 3 ms sleeps, about 90 ms of waiting, and a write polls
// 100 times, about 300 ms; reads and multiple writes get 3 attempts.
constexpr int kPollSleepMs = 3;
constexpr int kReadPolls = 30;
constexpr int kWritePolls = 100;
constexpr int kAttempts = 3;

RequestShape shape_of(const char* request, int n) {
    return shape_of_request(reinterpret_cast<const std::uint8_t*>(request), n);
}

}  // namespace

int Link::send(const char* text, int length) {
    return port_.write(reinterpret_cast<const std::uint8_t*>(text), length);
}

// last_read_ is cleared before each pump, so the loop goes on only while a pump succeeded and
// filled a whole kPumpChunk, which means more bytes may be waiting.
void Link::settle() {
    do last_read_ = 0;
    while (pump_receive() && last_read_ == kPumpChunk);
}

const std::uint8_t* Link::attribute_arrived(std::uint64_t call, AnswerFit& fit) {
    // With a backlog of kFrameSlots or more, the slot after frame_write_ is the oldest kept, and
    // the counter is set so that kFrameSlots - 1 frames are left to attribute.
    if (frames_stored_ - frames_attributed_ >= static_cast<std::uint64_t>(kFrameSlots)) {
        // More frames than the ring holds arrived between transactions: start at the oldest kept.
        attribute_position_ = (frame_write_ + 1) % kFrameSlots;
        frames_attributed_ = frames_stored_ - (kFrameSlots - 1);
    }
    while (attribute_position_ != frame_write_) {
        const std::uint8_t* slot = frame_slot(attribute_position_);
        attribute_position_ = (attribute_position_ + 1) % kFrameSlots;
        ++frames_attributed_;
        // Every frame is offered to owed_ in order, also those of other calls; the walk stops at
        // the first that fits this call and leaves later frames for the next walk.
        const auto a = owed_.attribute(slot + 1, slot[0], clock_.now_ms());
        if (a.call == call && a.fit != AnswerFit::No) {
            fit = a.fit;
            return slot + 1;
        }
    }
    fit = AnswerFit::No;
    return nullptr;
}

const std::uint8_t* Link::exchange(const char* text, int length, const RequestShape& shape,
                                   int attempts, int polls) {
    // When owed_ finds the shape ambiguous, a synchronising read runs through exchange first,
    // before this call takes its number.
    if (owed_.ambiguous(shape, clock_.now_ms())) synchronise(shape.node);
    const std::uint64_t call = ++calls_;
    AnswerFit fit = AnswerFit::No;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Whatever has arrived is older than this request: it is attributed
        // first, so that nothing stale can pass for the answer.
        settle();
        const std::uint8_t* answer = attribute_arrived(call, fit);
        // The request is sent once per attempt, at the first poll, and only if nothing already
        // arrived fits; the same call is owed again, so a late answer to an earlier send still
        // counts.
        for (int i = 0; !answer && i < polls; ++i) {
            if (i == 0) {
                send(text, length);
                owed_.owe(call, shape, clock_.now_ms(), kAnswerBoundMs);
            }
            clock_.sleep_ms(kPollSleepMs);
            pump_receive();
            answer = attribute_arrived(call, fit);
        }
        // An answer that fits, but not as Good, ends the exchange with nullptr and no further
        // attempt.
        if (answer) return fit == AnswerFit::Good ? answer : nullptr;
    }
    return nullptr;
}

// A read that no owed request can take: once the node answers it, the node's
// older requests are known to be answered or lost, and none can take the
// answer of the request that follows.
void Link::synchronise(std::uint8_t node) {
    const int count = owed_.unowed_read_count(node, clock_.now_ms());
    if (count == 0) return;
    std::uint8_t scratch[2 * reg::kMaxReadCount];
    modbus_read(node, reg::kHardwareId.segment, reg::kHardwareId.offset, count, scratch);
}

std::uint8_t Link::modbus_read(std::uint8_t node, std::uint8_t segment, std::uint8_t offset,
                               int count, void* destination) {
    if (!port_.is_open()) return 0;
    count = std::clamp(count, 1, reg::kMaxReadCount);
    // Sized 6 * 2 + 6 for encode_frame, which rewrites the request in place and returns the framed
    // length; the count goes high byte (0) first, then low byte.
    char request[6 * 2 + 6] = {static_cast<char>(node),
                               static_cast<char>(reg::kFnRead),
                               static_cast<char>(segment),
                               static_cast<char>(offset),
                               0,
                               static_cast<char>(count)};
    const RequestShape shape = shape_of(request, 6);
    const int length = encode_frame(request, 6);
    auto* out = static_cast<std::uint8_t*>(destination);
    out[0] = 0;
    const std::uint8_t* answer = exchange(request, length, shape, kAttempts, kReadPolls);
    if (!answer) return 0;
    // The data start at the answer's fourth byte; 2 * count bytes are copied, 8 for count 4. The
    // answer's first byte is returned, and 0 means failure.
    std::memcpy(out, answer + 3, static_cast<std::size_t>(2 * count));
    return answer[0];
}

std::uint8_t Link::modbus_write_single_reg(std::uint8_t node, std::uint8_t segment,
                                           std::uint8_t offset, std::uint16_t value) {
    if (!port_.is_open()) return 0;
    // The value goes low byte first: 0x1234 is sent as 0x34, 0x12.
    char request[6 * 2 + 6] = {
        static_cast<char>(node),         static_cast<char>(reg::kFnWriteSingle),
        static_cast<char>(segment),      static_cast<char>(offset),
        static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    const RequestShape shape = shape_of(request, 6);
    const int length = encode_frame(request, 6);
    const std::uint8_t* answer = exchange(request, length, shape, 1, kWritePolls);
    return answer ? answer[0] : 0;
}

std::uint8_t Link::modbus_write_multiple_reg(std::uint8_t node, std::uint8_t segment,
                                             std::uint8_t offset, int count, const void* source) {
    if (!port_.is_open()) return 0;
    count = std::clamp(count, 1, reg::kMaxWriteCount);
    // Seven header bytes and two per register: count 4 gives n = 15 with a byte count of 8. The
    // shape is taken from the header alone.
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
    const RequestShape shape = shape_of(request, 7);
    const int length = encode_frame(request, n);
    const std::uint8_t* answer = exchange(request, length, shape, kAttempts, kWritePolls);
    return answer ? answer[0] : 0;
}

// Every step must be acknowledged: the controller acknowledges a command that a
// lost unlock word made it ignore, and the window holds the previous block when
// the fetch command is lost, so only the whole chain proves a transfer.
std::uint8_t Link::transfer_eeprom_block(std::uint8_t* buffer, BlockCommand command, int block) {
    if (!port_.is_open()) return 0;
    if (block < 0 || block >= reg::kEepromBlocks) return 0;
    const std::uint8_t node = active_node_;
    if (!modbus_write_single_reg(node, reg::kUnlock.segment, reg::kUnlock.offset,
                                 unlock_words().block_window))
        return 0;
    const auto half = reg::kBlockWindowHalf;
    // Load sends the fetch command with the block in its low byte, then reads the window in two
    // halves into buffer and buffer + 2 * half, so buffer needs 4 * half bytes.
    if (command == BlockCommand::Load) {
        if (!modbus_write_single_reg(node, reg::kBlockCommand.segment, reg::kBlockCommand.offset,
                                     static_cast<std::uint16_t>(reg::kBlockFetch << 8 | block)) ||
            !modbus_read(node, reg::kBlockWindowLow.segment, reg::kBlockWindowLow.offset, half,
                         buffer))
            return 0;
        return modbus_read(node, reg::kBlockWindowHigh.segment, reg::kBlockWindowHigh.offset, half,
                           buffer + 2 * half);
    }
    // Store goes the other way: both halves are written into the window first, then the store
    // command names the block.
    if (!modbus_write_multiple_reg(node, reg::kBlockWindowLow.segment, reg::kBlockWindowLow.offset,
                                   half, buffer) ||
        !modbus_write_multiple_reg(node, reg::kBlockWindowHigh.segment,
                                   reg::kBlockWindowHigh.offset, half, buffer + 2 * half))
        return 0;
    return modbus_write_single_reg(node, reg::kBlockCommand.segment, reg::kBlockCommand.offset,
                                   static_cast<std::uint16_t>(reg::kBlockStore << 8 | block));
}

// The unlock word's acknowledgement is required as well: without it the
// command would be acknowledged and ignored, and the page would report a save.
std::uint8_t Link::AccessEEPROM(SegmentMode mode, std::uint8_t segment) {
    if (!port_.is_open()) return 0;
    const std::uint8_t node = active_node_;
    if (!modbus_write_single_reg(node, reg::kUnlock.segment, reg::kUnlock.offset,
                                 unlock_words().segment))
        return 0;
    // The command's high byte selects the operation, Load unless mode is Save or Erase; the low
    // byte is the segment.
    std::uint8_t high = reg::kSegmentLoad;
    if (mode == SegmentMode::Save) high = reg::kSegmentSave;
    if (mode == SegmentMode::Erase) high = reg::kSegmentErase;
    return modbus_write_single_reg(node, reg::kSegmentCommand.segment, reg::kSegmentCommand.offset,
                                   static_cast<std::uint16_t>(high << 8 | segment));
}

}  // namespace kqr
