#pragma once

// The board information record (segment 31) as the Advanced page shows it and
// the Factory tools edit it: the registers as read, and the fields taken
// from them.

#include <array>
#include <cstdint>
#include <string>

#include "link/register_map.h"

namespace kqr {

class Link;

// Characters of the board record's name and serial, and of its date code.
constexpr int kNameCharacters = 31;
constexpr int kDateCharacters = 7;

struct BoardInfo {
    std::array<std::uint16_t, reg::kBoardRegisters> registers{};
    std::string name;
    std::string serial;
    std::string date_code;
    int version = 0;
    std::array<bool, reg::kChannels> installed{};
    int hardware_id = 0;  // a register of its own, outside the record
};

// Texts of the board record (NUL-terminated, at most max characters).
std::string board_text(const std::uint16_t* board, int offset, int max_characters);

// The record of a node into registers; false when it did not come.
bool read_board_registers(Link& link, std::uint8_t node,
                          std::array<std::uint16_t, reg::kBoardRegisters>& registers);
// The node's hardware id (low byte of its register); 0 when it did not come,
// so no other node's id stays on show.
int read_hardware_id(Link& link, std::uint8_t node);

// The fields from the registers.
void take_board_fields(BoardInfo& info);
// The fields into the registers; the rest of the record is kept.
void put_board_fields(BoardInfo& info);

}  // namespace kqr
