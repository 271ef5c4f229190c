/*
 * Updates a module's firmware over its serial link as a chain of coroutines. upgrade_start loads
 * and checks the image file; update reads the module's mode and, if it runs its application, sends
 * PrepareForDownloadv3 to reach boot mode; download_fw then sends the image block by block and
 * ends with DownloadComplete. When a reply puts the module on USB, reassign_port releases the port
 * and polls until it reopens; on RS-485 a fixed pause is taken instead. check_mode refreshes
 * fw_version_ and download_fw compares it with the image, so a mode check must come before each
 * download.
 */
#include "upgrader_stm.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "ZarnixLib/text_module.h"
#include "error_codes.h"

namespace kelm {

namespace asio = boost::asio;

namespace {

// These are the first reply values of PrepareForDownloadv3 and DownloadComplete. They set
// identity.node to "USB" or "RS485", which decides whether the port is reopened.
constexpr const char* kOnUsb = "0x0070";
constexpr const char* kOnRs485 = "0x0071";

// Returns the text before the first dot, or all of it when there is no dot: "1B2.07" gives "1B2".
std::string before_dot(const std::string& version) {
    return version.substr(0, version.find('.'));
}

}  // namespace

namespace {

// A regular file of at most `limit` bytes, read whole. Opened without
// blocking, so that a named pipe or a device cannot hold the service; none
// (with the reason) for anything else.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit,
                                           std::string& error) {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot be read";
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // fstat runs on the opened descriptor, so the checks apply to the very file that is then read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "is not a regular file";
        return std::nullopt;
    }
    if (static_cast<std::size_t>(info.st_size) > limit) {
        error = "is larger than a module's flash (" + std::to_string(limit) + " bytes)";
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shorter than it was: read what is there
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace

std::optional<FirmwareImage> FirmwareImage::load(const std::string& path, std::string& error) {
    auto read = read_small_file(path, kHeader + kMaxData, error);
    if (!read) return std::nullopt;
    const std::string& bytes = *read;
    if (bytes.size() <= kHeader) {
        error = "is shorter than its header and one byte of data";
        return std::nullopt;
    }
    FirmwareImage image;
    // Header fields sit at fixed offsets: version in bytes 7 to 12, checksum in bytes 18 to 25,
    // and compatibility in bytes 27 to 29, which download_fw later compares with the module's
    // version.
    image.version = bytes.substr(7, 6);
    image.checksum = bytes.substr(18, 8);
    image.compatibility = bytes.substr(27, 3);
    if (!is_valid_utf8(image.version) || !is_valid_utf8(image.checksum) ||
        !is_valid_utf8(image.compatibility)) {
        error = "has a header that is not text";
        return std::nullopt;
    }
    image.data.assign(bytes.begin() + kHeader, bytes.end());
    // A last block under 16 bytes has no piece length.
    if (std::size_t rest = image.data.size() % kBlock; rest != 0 && rest < 16) {
        // For example, a remainder of 8 bytes is refused and one of 40 is accepted; otherwise
        // block_pieces would get a piece length of zero.
        error = "ends in a block of " + std::to_string(rest) + " bytes (at least 16 are needed)";
        return std::nullopt;
    }
    return image;
}

std::string FirmwareImage::block_pieces(std::size_t k) const {
    static const char* hex = "0123456789ABCDEF";
    const std::size_t begin = k * kBlock;
    const std::size_t size = std::min(kBlock, data.size() - begin);
    std::string digits;
    for (std::size_t i = begin; i < begin + size; ++i) {
        digits += hex[data[i] >> 4];
        digits += hex[data[i] & 15];
    }
    // A full block is split into 32-digit (16-byte) pieces, a short one into pieces of 2 * (size /
    // 16) digits; e.g. 40 bytes give 80 digits in 20 pieces of 4.
    const std::size_t piece = size == kBlock ? 32 : 2 * (size / 16);
    std::string text;
    for (std::size_t at = 0; at < digits.size(); at += piece) {
        if (at) text += ",";
        text += digits.substr(at, piece);
    }
    return text;
}

STMUpgrader::STMUpgrader(std::shared_ptr<ZarnixSerialComm> module, ReplySink reply)
    : module_(std::move(module)), reply_(std::move(reply)) {
    // This is the starting value for the compatibility check; check_mode overwrites it with the
    // version the module reports.
    fw_version_ = module_->identity.fw_ver.value_or("");
    log_ = spdlog::get("upgrader_stm");
    if (!log_) log_ = spdlog::default_logger();
}

std::string STMUpgrader::where() const {
    return module_->identity.port.value_or("None");
}

asio::awaitable<void> STMUpgrader::pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    boost::system::error_code ignored;
    // The error is swallowed, so a cancelled timer ends the pause early instead of throwing.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

std::optional<std::vector<std::string>> STMUpgrader::parse_result(const std::string& sent,
                                                                  const std::string& reply) {
    // Drops the lead character and keeps the text up to '(': "/3#GetFWVersion()" gives
    // "3#GetFWVersion", so a reply counts only if it names the same node and command.
    auto head = [](const std::string& line) {
        const std::string rest = line.empty() ? line : line.substr(1);
        return rest.substr(0, rest.find('('));
    };
    const std::string sent_line = strip_line_end(sent);
    const std::string got = strip_line_end(reply);
    auto values = reply_values(got);
    // A reply without '(', or one whose values reply_values cannot read, is refused before the
    // heads are compared.
    if (got.find('(') == std::string::npos || !values) {
        log_->error("FWU: ERROR! Unknown reply cannot be parsed. Sent:{} Received:{}. {}",
                    escape_control(sent_line), escape_control(got), "no values");
        return std::nullopt;
    }
    if (head(sent_line) != head(got)) {
        log_->error("FWU: ERROR! Incorrect reply. Sent:{} Received:{}", escape_control(sent_line),
                    escape_control(got));
        return std::nullopt;
    }
    return values;
}

asio::awaitable<std::optional<std::vector<std::string>>> STMUpgrader::send_and_recv(
    const std::string& command, const std::string& args) {
    // With node id "3", command GetFWVersion and empty args this gives "/3#GetFWVersion()\n";
    // without a node id the "#" part is left out.
    const std::string line = "/" +
                             (module_->identity.node_id ? *module_->identity.node_id + "#" : "") +
                             command + "(" + args + ")\n";
    log_->debug("FWU: {} Sent => {}", where(), escape_control(strip_line_end(line)));
    auto result = co_await module_->exchange(line);
    // An exchange that gets no reply ends with none, just as an unparsable reply does.
    if (!result.reply) {
        log_->error("FWU: {} no reply to {}", where(), command);
        co_return std::nullopt;
    }
    log_->debug("FWU: {} Recv <= {}", where(), escape_control(*result.reply));
    co_return parse_result(line, *result.reply);
}

asio::awaitable<STMUpgrader::Mode> STMUpgrader::check_mode(int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto values = co_await send_and_recv("GetFWVersion");
        // Success needs status "0x0000" and a version. In "1B2.07" the second character before the
        // dot is 'B', which means boot mode; any other character means application mode.
        if (values && values->size() >= 2 && (*values)[0] == "0x0000") {
            fw_version_ = (*values)[1];
            const std::string head = before_dot(fw_version_);
            if (head.size() < 2)
                throw std::runtime_error("version " + fw_version_ + " names no mode");
            co_return head[1] == 'B' ? Mode::Boot : Mode::App;
        }
    }
    log_->warn("FWU: GetFWVersion() failed.");
    co_return Mode::Boot;
}

asio::awaitable<bool> STMUpgrader::reassign_port() {
    log_->info("FWU: {} connected.", where());
    // The port is released first and reopened only after at least two pauses. Attempts then
    // continue, one per pause, until reopen_limit has passed.
    module_->release_port(true);
    co_await pause(reopen_pause);
    log_->info("FWU: {} disconnected.", where());
    const auto deadline = MonoClock::now() + reopen_limit;
    while (true) {
        co_await pause(reopen_pause);
        if (module_->assign_port(false)) break;
        if (MonoClock::now() >= deadline) {
            log_->error("FWU: {} did not come back within {} ms.", where(), reopen_limit.count());
            module_->report_port_lost();
            co_return false;
        }
    }
    log_->info("FWU: {} reconnected.", where());
    co_return true;
}

asio::awaitable<bool> STMUpgrader::download_fw(const FirmwareImage& image) {
    // The version read by the last check_mode must match the image: e.g. a module at "1B2.07"
    // requires compatibility "1B2".
    if (before_dot(fw_version_) != image.compatibility) {
        log_->error("FWU: {} mismatched.", image.compatibility);
        co_return false;
    }
    const auto start = MonoClock::now();
    // Blocks go out in order, numbered from 0. The second reply value must be "0x0000", and the
    // first failure stops the download.
    for (std::size_t k = 0; k < image.blocks(); ++k) {
        auto values = co_await send_and_recv("DownloadFirmwareV3",
                                             std::to_string(k) + "," + image.block_pieces(k));
        if (!values || values->size() < 2 || (*values)[1] != "0x0000") {
            log_->error("FWU: Download FW Block=[{}] NG.", k);
            co_return false;
        }
        log_->debug("FWU: Downloading FW Block=[{}] OK.", k);
    }
    auto values = co_await send_and_recv("DownloadComplete");
    const double seconds = std::chrono::duration<double>(MonoClock::now() - start).count();
    log_->info("FWU: Upload of {} bytes ({} blocks) in {:.3f} s.", image.data.size(),
               image.blocks(), seconds);
    const std::string first = values && !values->empty() ? values->front() : "";
    if (first == kOnUsb) {
        module_->identity.node = "USB";
        log_->info("FWU: DownloadComplete() OK with USB.");
        co_return true;
    }
    if (first == kOnRs485) {
        module_->identity.node = "RS485";
        log_->info("FWU: DownloadComplete() OK with RS-485.");
        co_return true;
    }
    log_->error("FWU: DownloadComplete() NG.");
    co_return false;
}

asio::awaitable<bool> STMUpgrader::download_start(const FirmwareImage& image, bool check) {
    const bool sent = co_await download_fw(image);
    if (!sent) co_return false;
    // A module on USB is always reopened and checked. On RS-485 the check is optional, and without
    // it only a pause is taken before success is assumed.
    if (module_->identity.node == "USB") check = true;
    if (!check) {
        co_await pause(rs485_pause);
        co_return true;
    }
    const bool back = co_await reassign_port();
    if (!back) co_return false;
    const Mode mode = co_await check_mode(mode_attempts_after_restart);
    if (mode == Mode::App) {
        log_->info("FWU: Download done.");
        co_return true;
    }
    log_->error("FWU: ERROR! Not in APP mode.");
    co_return false;
}

asio::awaitable<bool> STMUpgrader::update(const FirmwareImage& image) {
    const Mode start_mode = co_await check_mode();
    if (start_mode == Mode::Boot) {
        log_->info("FWU: CURRENTLY AT BOOT MODE.");
        // The module is already in boot mode, so the download starts at once, with a check
        // afterwards only when the module is known to be on USB.
        co_return co_await download_start(image, module_->identity.node == "USB");
    }
    log_->info("FWU: CURRENTLY AT APP MODE.");
    auto values = co_await send_and_recv("PrepareForDownloadv3");
    // Any other first value, or no reply, changes nothing and goes straight to the mode check.
    const std::string first = values && !values->empty() ? values->front() : "";
    if (first == kOnUsb) {
        module_->identity.node = "USB";
        const bool back = co_await reassign_port();
        if (!back) co_return false;
    } else if (first == kOnRs485) {
        module_->identity.node = "RS485";
        co_await pause(rs485_pause);
    }
    const Mode mode = co_await check_mode(mode_attempts_after_restart);
    if (mode != Mode::Boot) {
        log_->error("FWU: Unable to go to BOOT mode.");
        co_return false;
    }
    log_->info("FWU: NOW AT BOOT MODE");
    co_return co_await download_start(image, false);
}

// path is taken by value so the coroutine frame owns it across suspensions.
asio::awaitable<bool> STMUpgrader::upgrade_start(std::string path) {
    const auto start = MonoClock::now();
    bool done = false;
    std::string error;
    // The image is read and checked before the module is touched.
    auto image = FirmwareImage::load(path, error);
    if (!image) {
        log_->error("FWU: {} {}.", path, error);
    } else {
        try {
            // Exceptions from the update, such as a version that names no mode, end the upgrade as
            // a failure.
            done = co_await update(*image);
        } catch (const std::exception& failure) {
            log_->error("FWU: ERROR! {}", failure.what());
        }
    }
    const double seconds = std::chrono::duration<double>(MonoClock::now() - start).count();
    log_->info("FWU: Update time taken {:f}s.", seconds);
    // Stopped by the request's limit or a cancel: that reply is the request's only one.
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return false;
    const std::string id = module_->identity.iom_id.value_or("None");
    // Built step by step: literal ternaries in coroutines are miscompiled by GCC 12.
    StatusCode code = StatusCode::Success;
    std::string device_status = "0x0000";
    if (!done) {
        code = StatusCode::Failed;
        device_status = "0x0083";
    }
    // The reply is "<iom_id>:FWUpdate(<code>,None,0x0000)" on success, with Failed and "0x0083"
    // otherwise; iom_id falls back to "None".
    reply_(id + ":FWUpdate(" + code_text(code) + ",None," + device_status + ")");
    co_return done;
}

}  // namespace kelm
