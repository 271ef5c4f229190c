#pragma once

// Boards of the node-addressed family on one USB port: the board on USB and
// the boards on the RS-485 bus behind it. Lines "/" node "#" command "(" ...
// ")" (node 00: every board, each answering with its own id; no node: the USB
// board), answers "@" id "#" command "(" values ")". Each board has motors
// MT0..MT2, objects, and a bootloader with its own version texts; the ZOK
// composite adds a filter wheel, a lens changer and an LED controller board.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/modules/module_line.h"

namespace kqr::sim::modules {

struct BoardConfig {
    std::string node = "01";         // access id, two hex digits
    std::string model = "HXR-100";   // model text of GetDeviceInfo
    std::string board = "HXR-MB-A";  // board text
    std::string uuid = "485852000001";
    std::string link = "USB";  // "USB" or "RS485"
    std::string app_version = "HA1.02";
    std::string boot_version = "HB1.00";
    bool wheel = false;  // F(position, speed[, S]): filter wheel or lens changer
    bool led = false;    // KQR_SET and Get_TEC_Status on channels CH1..CH6
};

struct Motor {
    double position = 0.0;  // mm
    bool homed = false;
    double busy_until = 0.0;
    std::vector<std::string> ramping{"100", "100", "1.5", "1.0", "0.3"};
};

struct Board {
    BoardConfig config;
    bool boot = false;
    std::string version;                  // the running application's version
    std::vector<std::uint8_t> image;      // blocks received by the bootloader
    std::vector<std::uint8_t> installed;  // the image of the last completed download
    int next_block = 0;
    std::map<std::string, Motor> motors;  // "MT0".."MT2"
    std::map<std::string, std::string> objects;
    int wheel_position = 1;
    std::map<std::string, double> led_volts;  // "CH1".."CH6"
    std::vector<std::string> service_calls;
};

class NodeModule : public ModuleLine {
  public:
    NodeModule(Bus& bus, std::uint32_t seed, std::vector<BoardConfig> boards);

    // The boards of a model (HXR, WIB, YOL, GEQ, NAX: one per node, the first
    // on USB; ZOK: its own board on the first node (default 05) and boards 01
    // to 04 on RS-485); null for an unknown model.
    static std::unique_ptr<NodeModule> make(const std::string& model, const std::vector<int>& nodes,
                                            Bus& bus, std::uint32_t seed);

    std::string describe() const override;
    Board* board(const std::string& node);
    std::vector<Board>& boards() { return boards_; }

    double block_flash_ms = 1.0;  // a block's write time in the bootloader
    double restart_ms = 150.0;    // silence while a board starts its other program

  protected:
    void command(const std::string& line) override;

  private:
    // Values of the answer of one board, and after how long it leaves.
    struct Reply {
        std::string values;
        double delay_ms = 0.0;
    };
    Reply run(Board& b, const std::string& name, const std::vector<std::string>& args);
    Reply motion(Board& b, const std::string& name, const std::vector<std::string>& args);
    Reply bootloader(Board& b, const std::string& name, const std::vector<std::string>& args);
    Reply wheel_or_led(Board& b, const std::string& name, const std::vector<std::string>& args);
    std::string finish_download(Board& b);

    std::vector<Board> boards_;
};

}  // namespace kqr::sim::modules
