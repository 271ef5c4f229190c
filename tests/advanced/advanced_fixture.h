#pragma once

// One simulated controller, the link and a scripted user (sim_fixture.h), with
// a host that stands in for the main window and counts what is asked of it,
// and firmware images and temporary folders for the file operations.

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "utility/operations/maintenance/factory_tools_operations.h"

namespace kqr::test {

class RecordingHost : public MaintenanceHost {
  public:
    explicit RecordingHost(Link& link) : link_(link) {}

    int disconnects = 0;
    int connects = 0;
    int page_loads = 0;
    int sampling_stops = 0;
    int board_refreshes = 0;
    bool paused = false;
    int pause_changes = 0;
    double supply_voltage = 0.0;
    std::string folder;

    void disconnect() override {
        ++disconnects;
        link_.port().close();
    }
    void connect() override {
        ++connects;
        link_.port().open("sim");
    }
    std::uint8_t active_node() const override { return link_.active_node(); }
    void set_active_node(std::uint8_t node) override { link_.set_active_node(node); }
    bool port_open() const override { return link_.is_open(); }
    void load_pages() override { ++page_loads; }
    void set_pause_polling(bool on) override {
        paused = on;
        ++pause_changes;
    }
    void yield() override {}
    void stop_sampling() override { ++sampling_stops; }
    void refresh_board() override { ++board_refreshes; }
    std::string log_folder() const override { return folder; }
    double shown_supply_voltage() const override { return supply_voltage; }

  private:
    Link& link_;
};

// A folder of its own under the system's temporary folder, removed afterwards.
class TempFolder {
  public:
    explicit TempFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                ("kqr_advanced_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string folder() const { return path_.string() + "/"; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            out.push_back(entry.path().filename().string());
        return out;
    }

  private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A firmware file: "8", TAB, the rest of the 32-byte header, then the body.
inline std::vector<std::uint8_t> firmware_file(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes{'8', '\t'};
    bytes.resize(32, 'h');
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A body of n bytes that the simulator reads as version `version` ("KQRV" + u16).
inline std::vector<std::uint8_t> firmware_body(std::size_t n, std::uint16_t version) {
    std::vector<std::uint8_t> body(n);
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::uint8_t tag[] = {'K',
                                'Q',
                                'R',
                                'V',
                                static_cast<std::uint8_t>(version & 0xFF),
                                static_cast<std::uint8_t>(version >> 8)};
    std::copy(std::begin(tag), std::end(tag), body.begin() + 64);
    return body;
}

}  // namespace kqr::test
