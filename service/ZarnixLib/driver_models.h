#pragma once

// The module models the service knows: one entry each, with the USB ids of the
// port it is found on and how its driver is made. Discovery picks drivers from
// this table alone.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZarnixLib/Module.h"

namespace kelm {

struct DriverModel {
    std::string model;  // what the driver's get_module_name() answers
    std::string vid;    // USB vendor id of its port, four hex digits
    std::string pid;    // USB product id
    // Its port is a bus of node-addressed boards: a driver of this model
    // enumerates it, and each board gets the driver of the model it reports.
    bool bus = false;
    // A board of such a bus that reports this model gets this driver.
    bool board = false;
    // A board that commands further boards behind it on RS-485.
    bool composite = false;
    // The driver on a port; with a connection (a board of a bus, or a port the
    // caller opened) the driver opens nothing and asks the module nothing.
    std::function<std::shared_ptr<ZarnixSerialComm>(const std::string& path, SerialOpener opener,
                                                    std::shared_ptr<SerialLine> connection)>
        make;
};

const std::vector<DriverModel>& driver_models();

// The model of a port by the USB ids in its hardware-id text
// ("USB VID:PID=vvvv:pppp ..."): a bus's entry before the boards that share
// its ids; none when no model has them.
const DriverModel* model_of_port(const std::string& hwid);

// The model of a bus board by the model text it reports: the first board
// entry whose name the text holds, else the bus's own.
const DriverModel& model_of_board(const std::string& reported);

// The entry of a model name; none when unknown.
const DriverModel* find_model(const std::string& model);

}  // namespace kelm
