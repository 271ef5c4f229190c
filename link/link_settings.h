#pragma once

#include <cstdint>

namespace kqr {

// The unlock words that the controller wants in 0F:22 immediately before a
// protected command, one per command family. They come with the controller;
// each can be overridden by an environment variable of the same name in upper
// case prefixed with KQR_ (for example KQR_UNLOCK_SEGMENT=0x5AA5).
struct UnlockWords {
    std::uint16_t block_window;       // before 0F:55
    std::uint16_t segment;            // before 0F:2B
    std::uint16_t reset;              // before 0F:51
    std::uint16_t firmware;           // before the firmware-update commands in 0F:74
    std::uint16_t system_bootloader;  // before 0F:50
};

// Factory defaults of the unlock words.
constexpr UnlockWords kDefaultUnlockWords{
    .block_window = 0xA55A,
    .segment = 0x5AA5,
    .reset = 0xC33C,
    .firmware = 0x3CC3,
    .system_bootloader = 0x6996,
};

// The words in force: the defaults, with the environment's overrides applied
// once on first use.
const UnlockWords& unlock_words();

}  // namespace kqr
