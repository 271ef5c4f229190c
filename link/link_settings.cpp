/*
 * Builds the unlock words once, from the defaults with any environment overrides, and hands every
 * caller the same copy.
 */
#include "link/link_settings.h"

#include <cstdlib>
#include <string>

namespace kqr {
namespace {

void override_from_env(const char* name, std::uint16_t& word) {
    const char* text = std::getenv(name);
    if (!text || !*text) return;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. The override applies only if
    // the whole text parses and fits 16 bits, so "-1" or "12x" keep the default.
    const unsigned long value = std::strtoul(text, &end, 0);
    if (*end == '\0' && value <= 0xFFFF) word = static_cast<std::uint16_t>(value);
}

UnlockWords load() {
    UnlockWords w = kDefaultUnlockWords;
    override_from_env("KQR_UNLOCK_BLOCK_WINDOW", w.block_window);
    override_from_env("KQR_UNLOCK_SEGMENT", w.segment);
    override_from_env("KQR_UNLOCK_RESET", w.reset);
    override_from_env("KQR_UNLOCK_FIRMWARE", w.firmware);
    override_from_env("KQR_UNLOCK_SYSTEM_BOOTLOADER", w.system_bootloader);
    return w;
}

}  // namespace

const UnlockWords& unlock_words() {
    // A function-local static is initialised once, on the first call, and every later call returns
    // it.
    static const UnlockWords words = load();
    return words;
}

}  // namespace kqr
