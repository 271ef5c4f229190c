// kqr_tool ports over a fixture of the host: a sysfs tree and a by-id folder
// laid out as the kernel and udev lay them out, with a USB serial converter,
// a USB CDC controller and a built-in UART.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "utility/tool/tool.h"

namespace kqr::tool {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

void link(const fs::path& at, const std::string& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

// A USB device's attribute files, each text ended by a newline as sysfs ends it.
void attributes(const fs::path& device,
                const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) write(device / name, text + "\n");
}

// A tty as the kernel shows it: its class folder below `parent` (a path below
// sys/devices), its device link up to `device` and the sys/class/tty link to it.
void tty(const fs::path& sys, const std::string& parent, const std::string& name,
         const std::string& device) {
    const std::string folder = parent + "/tty/" + name;
    fs::create_directories(sys / "devices" / folder);
    link(sys / "devices" / folder / "device", device);
    link(sys / "class/tty" / name, "../../devices/" + folder);
}

struct HostFixture {
    fs::path root = fs::temp_directory_path() / ("kqr_ports_" + std::to_string(::getpid()));
    PortFolders folders{(root / "sys").string(), (root / "dev/serial/by-id").string()};
    std::string dev = (root / "dev").string();

    HostFixture() {
        fs::remove_all(root);
        const fs::path sys = root / "sys";
        const std::string hub = "pci0000:00/0000:00:14.0/usb1";
        // An FTDI converter: ttyUSB0's device is the converter's port, below
        // the interface, below the USB device with the ids.
        attributes(sys / "devices" / hub / "1-2", {{"idVendor", "0403"},
                                                   {"idProduct", "6001"},
                                                   {"serial", "A10K3Q7Z"},
                                                   {"manufacturer", "FTDI"},
                                                   {"product", "FT232R USB UART"}});
        tty(sys, hub + "/1-2/1-2:1.0/ttyUSB0", "ttyUSB0", "../../../ttyUSB0");
        // A CDC controller: ttyACM0's device is the interface. It names no
        // manufacturer, and its product text carries a terminal escape.
        attributes(sys / "devices" / hub / "1-3", {{"idVendor", "0483"},
                                                   {"idProduct", "5740"},
                                                   {"serial", "KQ0042"},
                                                   {"product", "TEC\x1b[31m \"6\" controller"}});
        tty(sys, hub + "/1-3/1-3:1.0", "ttyACM0", "../../../1-3:1.0");
        // A built-in UART: no USB device above it. Ids above the sysfs root
        // must not be taken for its own.
        tty(sys, "platform/serial8250", "ttyS0", "../../../serial8250");
        attributes(root, {{"idVendor", "dead"}, {"idProduct", "beef"}});

        for (const char* name : {"ttyACM0", "ttyS0", "ttyUSB0"}) write(root / "dev" / name, "");
        link(root / "dev/kqr0", "ttyUSB0");  // a name of the user's own
        link(root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Q7Z-if00-port0",
             "../../ttyUSB0");
        link(root / "dev/serial/by-id/usb-Kqr_TEC_6_controller_KQ0042-if00", "../../ttyACM0");
        link(root / "dev/serial/by-id/usb-FTDI_unplugged-if00-port0", "../../ttyUSB9");
    }
    ~HostFixture() { fs::remove_all(root); }

    std::string by_id(const std::string& name) const { return folders.by_id + "/" + name; }
};

TEST(Ports, DetailsComeFromTheUsbDeviceAboveTheTtyAndTheByIdLinkToIt) {
    HostFixture host;
    const std::string ftdi_link = host.by_id("usb-FTDI_FT232R_USB_UART_A10K3Q7Z-if00-port0");
    const PortDetails ftdi{ftdi_link, "0403", "6001", "A10K3Q7Z", "FTDI", "FT232R USB UART"};
    const struct Case {
        std::string device;
        PortDetails expected;
    } cases[] = {
        {host.dev + "/ttyUSB0", ftdi},
        {host.dev + "/kqr0", ftdi},  // the device it leads to
        {host.dev + "/ttyACM0",
         {host.by_id("usb-Kqr_TEC_6_controller_KQ0042-if00"), "0483", "5740", "KQ0042", "",
          "TEC\x1b[31m \"6\" controller"}},
        {host.dev + "/ttyS0", {}},
        {host.dev + "/ttyUSB9", {}},  // unplugged: only a dangling by-id link is left
        {"/dev/pts/99", {}},
    };
    for (const Case& c : cases) {
        const PortDetails d = port_details(c.device, host.folders);
        EXPECT_EQ(d.by_id, c.expected.by_id) << c.device;
        EXPECT_EQ(d.vendor_id, c.expected.vendor_id) << c.device;
        EXPECT_EQ(d.product_id, c.expected.product_id) << c.device;
        EXPECT_EQ(d.serial, c.expected.serial) << c.device;
        EXPECT_EQ(d.manufacturer, c.expected.manufacturer) << c.device;
        EXPECT_EQ(d.product, c.expected.product) << c.device;
    }
}

struct Listing {
    int code;
    std::string out, err;
};

Listing run_over(HostFixture& host, PortList& ports, const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    Environment env{nullptr, nullptr, &out, &err, &ports, &host.folders};
    const int code = run_tool(argv, env);
    return {code, out.str(), err.str()};
}

TEST(Ports, ALineAPortNumberedAsPortTakesThem) {
    HostFixture host;
    FixedPortList ports({host.dev + "/ttyACM0", host.dev + "/ttyS0", host.dev + "/ttyUSB0"});
    const Listing run = run_over(host, ports, {"ports"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "1: " + host.dev +
                           "/ttyACM0 by_id=" + host.by_id("usb-Kqr_TEC_6_controller_KQ0042-if00") +
                           " usb_id=0483:5740 serial=KQ0042 manufacturer= "
                           "product=\"TEC\\u001b[31m \\\"6\\\" controller\"\n"
                           "2: " +
                           host.dev +
                           "/ttyS0 by_id= usb_id= serial= manufacturer= product=\n"
                           "3: " +
                           host.dev + "/ttyUSB0 by_id=" +
                           host.by_id("usb-FTDI_FT232R_USB_UART_A10K3Q7Z-if00-port0") +
                           " usb_id=0403:6001 serial=A10K3Q7Z manufacturer=FTDI "
                           "product=\"FT232R USB UART\"\n");
    EXPECT_EQ(run.err, "");

    const Listing json = run_over(host, ports, {"--json", "ports"});
    ASSERT_EQ(json.code, 0) << json.err;
    const nlohmann::json object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(object.at("1").at("product"), "TEC\x1b[31m \"6\" controller");
    EXPECT_EQ(object.at("1").at("manufacturer"), "");
    EXPECT_EQ(object.at("2"), (nlohmann::json{{"device", host.dev + "/ttyS0"},
                                              {"by_id", ""},
                                              {"usb_id", ""},
                                              {"serial", ""},
                                              {"manufacturer", ""},
                                              {"product", ""}}));
    EXPECT_EQ(object.at("3").at("usb_id"), "0403:6001");
    EXPECT_EQ(object.at("3").at("serial"), "A10K3Q7Z");

    // --port N opens the N-th of the same list.
    const Listing third = run_over(host, ports, {"--port", "3", "status"});
    EXPECT_EQ(third.code, 1);
    EXPECT_NE(third.err.find("cannot open " + host.dev + "/ttyUSB0"), std::string::npos)
        << third.err;
    const Listing fourth = run_over(host, ports, {"--port", "4", "status"});
    EXPECT_NE(fourth.err.find("there is no serial port number 4 (3 found)"), std::string::npos)
        << fourth.err;
}

TEST(Ports, NoPortsIsNoLineAndANoteOnStderr) {
    HostFixture host;
    FixedPortList none({});
    const Listing run = run_over(host, none, {"ports"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kqr_tool: no serial ports found\n");
    EXPECT_EQ(run_over(host, none, {"--json", "ports"}).out, "{}\n");
    EXPECT_EQ(run_over(host, none, {"ports", "extra"}).code, 2);
}

}  // namespace
}  // namespace kqr::tool
