#pragma once

// The settings pages against one in-process simulated controller whose line
// can be cut: after `answer_limit` requests the controller hears nothing more,
// as when a cable is pulled in the middle of a save.

#include <cstdint>

#include "link/link.h"
#include "sim/bus.h"
#include "sim_fixture.h"
#include "utility/app/ui_services.h"

namespace kqr::test {

class CuttablePort : public RecordingPort {
  public:
    using RecordingPort::RecordingPort;

    int answer_limit = -1;  // requests that still reach the controller; -1: all

    // Lets n more requests through, then cuts the line.
    void cut_after(int n) { answer_limit = static_cast<int>(requests.size()) + n; }

    int write(const std::uint8_t* bytes, int length) override {
        if (answer_limit >= 0 && static_cast<int>(requests.size()) >= answer_limit) return length;
        return RecordingPort::write(bytes, length);
    }
};

struct Rig {
    sim::Bus bus;
    sim::Controller& controller;
    CuttablePort port;
    sim::SimClock clock;
    Link link;
    ScriptedUi ui;

    explicit Rig(sim::ControllerConfig config = quiet())
        : controller(bus.add(config)), port(bus), clock(bus), link(port, clock) {
        port.open("sim");
        link.set_active_node(config.node);
    }

    static sim::ControllerConfig quiet() {
        sim::ControllerConfig config;
        config.noise = false;
        return config;
    }

    std::uint16_t reg(int segment, int offset) { return controller.reg(segment, offset); }
    float reg_f32(int segment, int offset) { return controller.reg_f32(segment, offset); }
    // Registers of a segment's EEPROM page, as the controller stored them.
    std::uint16_t stored(int segment, int offset) {
        const std::uint8_t* page = controller.eeprom_block(segment - reg::kFirstEepromSegment);
        return static_cast<std::uint16_t>(page[2 * offset] | page[2 * offset + 1] << 8);
    }
};

}  // namespace kqr::test
