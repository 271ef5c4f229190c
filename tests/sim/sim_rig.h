#pragma once

// A link wired to simulated controllers in-process: the SimClock makes every
// 3 ms poll of the link advance the bus by 3 ms, so tests run in bus time.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"
#include "link/register_map.h"
#include "sim/bus.h"

namespace kqr::sim::test {

namespace r = kqr::reg;

struct SimRig {
    Bus bus;
    InProcessPort port{bus};
    SimClock clock{bus};
    Link link{port, clock};
    Controller* ctl = nullptr;

    SimRig() : SimRig(quiet_config(1)) {}
    explicit SimRig(ControllerConfig cfg) {
        ctl = &bus.add(cfg);
        port.open("sim");
        link.set_active_node(cfg.node);
    }

    static ControllerConfig quiet_config(std::uint8_t node = 1) {
        ControllerConfig cfg;
        cfg.node = node;
        cfg.uuid = {0x4B, 0x51, 0x52, 0x00, 0x00, node};
        return cfg;
    }

    std::uint8_t node() const { return link.active_node(); }

    // Reads: 0 bytes on failure (the test then fails on the returned flag).
    bool read(std::uint8_t seg, std::uint8_t off, int count, void* dst) {
        return link.modbus_read(node(), seg, off, count, dst) != 0;
    }
    std::uint16_t u16(std::uint8_t seg, std::uint8_t off) {
        std::uint16_t v = 0xDEAD;
        read(seg, off, 1, &v);
        return v;
    }
    float f32(std::uint8_t seg, std::uint8_t off) {
        float v = -9999.0f;
        read(seg, off, 2, &v);
        return v;
    }
    bool put(std::uint8_t seg, std::uint8_t off, std::uint16_t v) {
        return link.modbus_write_single_reg(node(), seg, off, v) != 0;
    }
    bool put_f32(std::uint8_t seg, std::uint8_t off, float v) {
        return link.modbus_write_multiple_reg(node(), seg, off, 2, &v) != 0;
    }
    void run_s(double seconds) { bus.advance_ms(seconds * 1000.0); }

    // Push messages taken through the link's receive pump (so they were classified as pushes).
    std::vector<std::string> pushes() {
        do link.pump_receive();
        while (bus.pending() > 0);
        std::vector<std::string> out;
        char text[2048];
        while (link.pop_push_message(text) > 0) out.emplace_back(text);
        return out;
    }
};

// Constant temperature on channel c (0..5) with a ramp limit (0: none).
inline void constant_temperature(SimRig& rig, int c, float celsius, float ramp) {
    const std::uint8_t seg = static_cast<std::uint8_t>(r::kSegChannel + c);
    ASSERT_TRUE(rig.put_f32(seg, r::channel::kTemperatureSetPoint, celsius));
    ASSERT_TRUE(rig.put_f32(seg, r::channel::kRampLimit, ramp));
    ASSERT_TRUE(rig.put(seg, r::channel::kMode, r::mode::kConstantTemperature));
}

}  // namespace kqr::sim::test
