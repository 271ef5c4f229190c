#pragma once

// Loads a firmware image into a module whose microcontroller runs a resident
// bootloader ("FWUpdate"): switches the module into its bootloader, sends the
// image in 256-byte blocks, has it start the new application and puts exactly
// one final reply for the client. Its exchanges go through the module's
// channel while the service runs the module, so other modules and clients are
// served meanwhile; every wait is bounded.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZarnixLib/Module.h"

namespace kelm {

// A firmware image file: 32 header bytes, then the data.
struct FirmwareImage {
    std::string version;        // bytes 7-12
    std::string checksum;       // bytes 18-25
    std::string compatibility;  // bytes 27-29: the bootloader version before its "."
    std::vector<std::uint8_t> data;

    static constexpr std::size_t kHeader = 32;
    static constexpr std::size_t kBlock = 256;
    // The largest flash of the models with a bootloader: a longer file is no image.
    static constexpr std::size_t kMaxData = std::size_t{1} << 20;

    // Reads and checks a file; the error text says why it is refused.
    static std::optional<FirmwareImage> load(const std::string& path, std::string& error);
    std::size_t blocks() const { return (data.size() + kBlock - 1) / kBlock; }
    // The arguments of block k: its bytes in upper-case hex cut into pieces
    // (16 pieces of 32 digits for a full block; a shorter last block of r
    // bytes in pieces of 2 * (r / 16) digits, the last taking the rest).
    std::string block_pieces(std::size_t k) const;
};

class STMUpgrader {
  public:
    using ReplySink = std::function<void(std::string)>;

    STMUpgrader(std::shared_ptr<ZarnixSerialComm> module, ReplySink reply);

    // Runs the whole update and puts the final reply: true on success.
    boost::asio::awaitable<bool> upgrade_start(std::string path);

    // Reply values of a sent line: none when the reply names another node or
    // command or cannot be read.
    std::optional<std::vector<std::string>> parse_result(const std::string& sent,
                                                         const std::string& reply);

    // Bounds and pauses.
    std::chrono::milliseconds reopen_pause{200};
    std::chrono::milliseconds reopen_limit{15000};  // a port that never comes back
    std::chrono::milliseconds rs485_pause{1000};
    int mode_attempts_after_restart = 3;  // a restarting module may miss the first query

    const std::string& firmware_version() const { return fw_version_; }

  private:
    enum class Mode { App, Boot };
    boost::asio::awaitable<std::optional<std::vector<std::string>>> send_and_recv(
        const std::string& command, const std::string& args = {});
    boost::asio::awaitable<Mode> check_mode(int attempts = 1);
    boost::asio::awaitable<bool> reassign_port();
    boost::asio::awaitable<bool> update(const FirmwareImage& image);
    boost::asio::awaitable<bool> download_start(const FirmwareImage& image, bool check);
    boost::asio::awaitable<bool> download_fw(const FirmwareImage& image);
    boost::asio::awaitable<void> pause(std::chrono::milliseconds time);
    std::string where() const;

    std::shared_ptr<ZarnixSerialComm> module_;
    ReplySink reply_;
    std::string fw_version_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kelm
