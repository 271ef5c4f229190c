#pragma once

// Push logs recorded from the in-process simulator through the Operation
// page's own push logging, while a test script moves the plant.

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "link/link.h"
#include "link/register_map.h"
#include "sim/bus.h"
#include "utility/app/ui_services.h"
#include "utility/pages/operation_page.h"

namespace kqr::test {

struct SimBench {
    sim::Bus bus;
    sim::Controller& controller;
    sim::InProcessPort port;
    sim::SimClock clock;
    Link link;
    ScriptedUi ui;

    explicit SimBench(std::uint32_t seed = 1)
        : controller(bus.add(config(seed))), port(bus), clock(bus), link(port, clock) {
        port.open("sim");
        link.set_active_node(1);
    }
    static sim::ControllerConfig config(std::uint32_t seed) {
        sim::ControllerConfig c;
        c.seed = seed;
        return c;
    }

    void write_float(reg::Address a, float value) {
        std::uint16_t r[2];
        std::memcpy(r, &value, sizeof value);
        link.modbus_write_multiple_reg(1, a.segment, a.offset, 2, r);
    }
    void constant_voltage(int channel, float volts) {
        write_float(reg::channel_register(channel, reg::channel::kVoltageSetPoint), volts);
        link.modbus_write_single_reg(1, reg::kSegChannel + channel, reg::channel::kMode,
                                     reg::mode::kConstantVoltage);
    }
    void constant_temperature(int channel, float celsius) {
        write_float(reg::channel_register(channel, reg::channel::kTemperatureSetPoint), celsius);
        link.modbus_write_single_reg(1, reg::kSegChannel + channel, reg::channel::kMode,
                                     reg::mode::kConstantTemperature);
    }

    // Logs the push items (Operation page check boxes) every `interval` s for
    // `seconds`; script(t) runs once a second of controller time. Returns the file.
    std::string record(const std::string& folder, std::initializer_list<int> items, double interval,
                       int seconds, const std::function<void(int)>& script) {
        std::filesystem::create_directories(folder);
        OperationActions log(link, ui, clock);
        log.values.log_folder = folder;
        log.values.log_interval = interval;
        for (int item : items) log.values.push_items[static_cast<std::size_t>(item)] = true;
        log.start_push();
        for (int t = 0; t < seconds; ++t) {
            script(t);
            for (int p = 0; p < 10; ++p) {
                bus.advance_ms(100);
                link.pump_receive();
            }
            if (t % 30 == 29) log.flush_push();
        }
        log.stop_push();
        log.flush_push();
        return folder + log.values.log_name;
    }
};

}  // namespace kqr::test
