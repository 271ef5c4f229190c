/*
 * Builds SystemPortLister's port list from up to three sources in turn: sysfs tty devices unless
 * KELM_SERIAL_PORTS_ONLY is "1", the "PATH=HWID" entries of KELM_SERIAL_PORTS, and those of the
 * file named by KELM_SERIAL_PORTS_FILE. Entries are appended without merging, so a device named
 * twice is listed twice. The file is read afresh at each call through a bounded, non-blocking
 * read, and list_file keeps its last problem so a lasting one is logged at each change, not at
 * every call.
 */
#include "port_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "link/sysfs_ports.h"
#include "logging.h"
#include "text.h"

namespace kelm {

namespace {

// A list of ports is a few lines; a larger file is a mistake, not read every second.
constexpr std::size_t kMaxPortsFile = 64 * 1024;

// A regular file's text, at most max_bytes; none with the reason in `problem`.
// Never blocks: a FIFO or a device is refused.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes,
                                           std::string& problem) {
    // O_NONBLOCK keeps opening a FIFO with no writer from waiting; O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat info {};
    // The checks use the open descriptor, so the file checked is the one read.
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    } else if (static_cast<std::size_t>(info.st_size) > max_bytes) {
        problem = "larger than " + std::to_string(max_bytes) + " bytes";
    } else {
        text.emplace();
        char chunk[4096];
        ssize_t n = 0;
        // A file grown after fstat stops being read once the text passes max_bytes, so the text
        // can be up to one chunk longer than max_bytes.
        while (text->size() <= max_bytes && (n = ::read(fd, chunk, sizeof chunk)) > 0)
            text->append(chunk, static_cast<std::size_t>(n));
        // A read error drops any text read so far; a return of 0 is the end of the file.
        if (n < 0) {
            problem = std::strerror(errno);
            text.reset();
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

std::vector<PortInfo> list_sysfs_ports(const std::string& sys_root) {
    std::vector<PortInfo> ports;
    for (const kqr::TtyDevice& tty : kqr::sysfs_tty_devices(sys_root)) {
        // Platform 8250 ports without hardware behind them would be listed too.
        if (tty.name.rfind("ttyS", 0) == 0) continue;
        // A port with no USB vendor id keeps hwid "n/a" and an empty serial number.
        PortInfo info{"/dev/" + tty.name, "n/a", ""};
        if (!tty.vendor_id.empty()) {
            info.serial_number = tty.serial;
            // E.g. "USB VID:PID=0483:5740 SER=12AB LOCATION=" followed by the interface; " SER="
            // is left out when the serial number is empty.
            info.hwid = "USB VID:PID=" + upper(tty.vendor_id) + ":" + upper(tty.product_id);
            if (!info.serial_number.empty()) info.hwid += " SER=" + info.serial_number;
            info.hwid += " LOCATION=" + tty.interface;
        }
        ports.push_back(info);
    }
    return ports;
}

std::vector<PortInfo> parse_port_list(const std::string& text) {
    std::vector<PortInfo> ports;
    std::size_t start = 0;
    // Using <= lets empty text and a trailing separator make one last, empty entry, which the "="
    // test skips.
    while (start <= text.size()) {
        auto end = text.find_first_of(";\r\n", start);
        std::string entry =
            trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        auto equals = entry.find('=');
        // An entry without "=" or starting with it is skipped; the hwid keeps any later "=".
        if (equals != std::string::npos && equals > 0) {
            PortInfo info{entry.substr(0, equals), entry.substr(equals + 1), ""};
            // The serial number runs from "SER=" to the next blank: "USB VID:PID=0483:5740
            // SER=12AB LOCATION=1-2" gives "12AB".
            auto ser = info.hwid.find("SER=");
            if (ser != std::string::npos) {
                auto stop = info.hwid.find(' ', ser);
                info.serial_number = info.hwid.substr(
                    ser + 4, stop == std::string::npos ? std::string::npos : stop - ser - 4);
            }
            ports.push_back(info);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return ports;
}

std::vector<PortInfo> SystemPortLister::list_file(const std::string& path) {
    std::string problem;
    auto text = read_small_file(path, kMaxPortsFile, problem);
    // file_problem_ starts empty, so a first good read logs nothing; going from a problem back to
    // a good read logs it once.
    if (problem != file_problem_) {
        auto log = unit_logger("kelm_manager");
        if (problem.empty())
            log->info("Ports file {} is read.", path);
        else
            log->warn("Ports file {}: {}; it lists no ports.", path, problem);
        file_problem_ = problem;
    }
    return text ? parse_port_list(*text) : std::vector<PortInfo>{};
}

std::vector<PortInfo> SystemPortLister::list() {
    std::vector<PortInfo> ports;
    const char* only = std::getenv("KELM_SERIAL_PORTS_ONLY");
    // Any value but exactly "1" keeps the sysfs listing.
    if (!(only && std::string(only) == "1")) ports = list_sysfs_ports();
    if (const char* extra = std::getenv("KELM_SERIAL_PORTS")) {
        auto more = parse_port_list(extra);
        ports.insert(ports.end(), more.begin(), more.end());
    }
    const char* file = std::getenv("KELM_SERIAL_PORTS_FILE");
    // A set but empty variable is treated as unset.
    if (file && *file) {
        auto more = list_file(file);
        ports.insert(ports.end(), more.begin(), more.end());
    }
    return ports;
}

}  // namespace kelm
