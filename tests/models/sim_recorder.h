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
#include "utility/pages/operation/operation_page.h"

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

    // Base-resistance calibration of analog input 0..7 against a reference
    // thermometer reading `celsius` (0F:52 target, then 0F:54 = input CA).
    void calibrate_analog(int input, double celsius) {
        write_float(reg::kCalibrationTarget, static_cast<float>(celsius));
        link.modbus_write_single_reg(
            1, reg::kBaseResistanceCalibration.segment, reg::kBaseResistanceCalibration.offset,
            static_cast<std::uint16_t>(input << 8 | reg::kBaseCalibrationWord));
    }

    // What a lab does before recording a model log: with every output off and
    // the bench settled, the plate (A1 for CH1), lid (A7) and air (A8) inputs
    // are calibrated against a reference thermometer (here the plant's own
    // temperatures). The models integrate heat flows from temperature
    // differences between sensors, so a PT100 tolerance of 0.1 C between
    // plate and heat sink alone makes a plate prediction drift by degrees.
    void calibrate_at_rest(int channel) {
        bus.advance_ms(300000);
        calibrate_analog(channel, controller.plant(channel).plate);
        calibrate_analog(6, controller.lid());
        calibrate_analog(7, controller.ambient());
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
