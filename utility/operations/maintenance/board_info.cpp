/*
 * Converts the board record between its raw registers and the fields shown and edited on the
 * pages. take_board_fields decodes the name, serial and date code as NUL-terminated byte text
 * packed into the 16-bit words, plus the version and the installed-channel bits. put_board_fields
 * encodes the fields back over a register copy and leaves every other word of the record as it
 * was. The read helpers fetch the whole record, or the separate hardware id register, from a node
 * over the link.
 */
#include "utility/operations/maintenance/board_info.h"

#include <algorithm>
#include <cstring>

#include "link/link.h"

namespace kqr {

namespace {

// One bit per channel, low bits first; put_board_fields clears only these bits, so any higher bits
// of the installed-channels word survive a save.
constexpr std::uint16_t kInstalledMask = (1u << reg::kChannels) - 1;

// At most max_bytes of text into the board record, cut before a character,
// never inside one, so the reloaded text is whole UTF-8.
void copy_text(std::uint16_t* board, int offset, const std::string& text, int max_bytes) {
    std::size_t size = std::min(text.size(), static_cast<std::size_t>(max_bytes));
    // When the text was cut, this steps back over UTF-8 continuation bytes (10xxxxxx). For
    // example, "héllo" (68 C3 A9 …) with max_bytes 2 has a continuation byte at index 2, so size
    // drops to 1 and only "h" is stored.
    if (size < text.size())
        while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    auto* bytes = reinterpret_cast<char*>(board + offset);
    std::memcpy(bytes, text.data(), size);
    // The terminator makes board_text stop here; whatever the previous, longer text left after it
    // stays in the record.
    bytes[size] = '\0';  // later bytes kept
}

}  // namespace

std::string board_text(const std::uint16_t* board, int offset, int max_characters) {
    const auto* bytes = reinterpret_cast<const char*>(board + offset);
    // strnlen caps the length, so a field that has no NUL within max_characters bytes still yields
    // exactly max_characters bytes.
    return std::string(bytes, strnlen(bytes, static_cast<std::size_t>(max_characters)));
}

bool read_board_registers(Link& link, std::uint8_t node,
                          std::array<std::uint16_t, reg::kBoardRegisters>& registers) {
    return link.modbus_read(node, reg::kSegBoard, 0, reg::kBoardRegisters, registers.data()) != 0;
}

int read_hardware_id(Link& link, std::uint8_t node) {
    std::uint16_t word = 0;
    if (!link.modbus_read(node, reg::kHardwareId.segment, reg::kHardwareId.offset, 1, &word))
        return 0;
    // Only the low byte is the id; whatever the high byte holds is dropped.
    return word & 0xFF;
}

void take_board_fields(BoardInfo& info) {
    const std::uint16_t* r = info.registers.data();
    info.name = board_text(r, reg::board::kName, kNameCharacters);
    info.serial = board_text(r, reg::board::kSerial, kNameCharacters);
    info.date_code = board_text(r, reg::board::kDateCode, kDateCharacters);
    info.version = r[reg::board::kVersion];
    for (int c = 0; c < reg::kChannels; ++c)
        info.installed[c] = (r[reg::board::kInstalledChannels] >> c) & 1;
}

void put_board_fields(BoardInfo& info) {
    std::uint16_t* r = info.registers.data();
    copy_text(r, reg::board::kName, info.name, kNameCharacters);
    copy_text(r, reg::board::kSerial, info.serial, kNameCharacters);
    copy_text(r, reg::board::kDateCode, info.date_code, kDateCharacters);
    r[reg::board::kVersion] = static_cast<std::uint16_t>(info.version);
    std::uint16_t& installed = r[reg::board::kInstalledChannels];
    installed &= static_cast<std::uint16_t>(~kInstalledMask);
    for (int c = 0; c < reg::kChannels; ++c)
        if (info.installed[c]) installed |= static_cast<std::uint16_t>(1u << c);
}

}  // namespace kqr
