/*
 * Holds the table of known models and three lookups over it: by the USB ids in a port's
 * hardware-id text, by a bus board's reported model text, and by exact name. Each lookup scans the
 * table in its listed order, so that order decides which entry wins when several match.
 */
#include "ZarnixLib/driver_models.h"

#include "ZarnixLib/DLQ.h"
#include "ZarnixLib/GEQ.h"
#include "ZarnixLib/HXR.h"
#include "ZarnixLib/JND.h"
#include "ZarnixLib/KQR.h"
#include "ZarnixLib/NAX.h"
#include "ZarnixLib/WIB.h"
#include "ZarnixLib/YOL.h"
#include "ZarnixLib/ZOK.h"
#include "text.h"

namespace kelm {

namespace {

// The same factory signature serves every model, so the table can store one function type per
// entry.
template <class Driver>
std::shared_ptr<ZarnixSerialComm> make_driver(const std::string& path, SerialOpener opener,
                                              std::shared_ptr<SerialLine> connection) {
    return std::make_shared<Driver>(path, std::move(opener), std::move(connection));
}

}  // namespace

// Columns: model, vid, pid, bus, board, composite, factory. HXR is the only bus entry, and it is
// also a board entry.
const std::vector<DriverModel>& driver_models() {
    // Board entries in the order a reported model text is tested (ZOK first:
    // a composite's text may name the boards it carries).
    static const std::vector<DriverModel> models = {
        {"ZOK", "B001", "1182", false, true, true, make_driver<ZOK>},
        {"HXR", "B001", "1182", true, true, false, make_driver<HXR>},
        {"WIB", "B001", "1182", false, true, false, make_driver<WIB>},
        {"YOL", "B001", "1182", false, true, false, make_driver<YOL>},
        {"GEQ", "B001", "1182", false, true, false, make_driver<GEQ>},
        {"NAX", "B001", "1182", false, true, false, make_driver<NAX>},
        {"KQR", "0483", "5740", false, true, false, make_driver<KQR>},
        {"DLQ", "0A71", "0300", false, false, false, make_driver<DLQ>},
        {"JND", "0A71", "0500", false, false, false, make_driver<JND>},
    };
    return models;
}

// The ids are compared in lower case. Example: "USB VID:PID=B001:1182" matches ZOK first, which is
// kept as found; HXR matches next and, being a bus, is returned. "0483:5740" matches only KQR, so
// KQR is returned.
const DriverModel* model_of_port(const std::string& hwid) {
    const std::string text = lower(hwid);
    const DriverModel* found = nullptr;
    for (const auto& entry : driver_models()) {
        if (text.find(lower(entry.vid + ":" + entry.pid)) == std::string::npos) continue;
        if (entry.bus) return &entry;
        if (!found) found = &entry;
    }
    return found;
}

// Only board entries are tested, by substring. Text holding none of their names falls back to the
// first bus entry, HXR.
const DriverModel& model_of_board(const std::string& reported) {
    const DriverModel* bus = nullptr;
    for (const auto& entry : driver_models()) {
        if (entry.board && reported.find(entry.model) != std::string::npos) return entry;
        if (entry.bus && !bus) bus = &entry;
    }
    return *bus;
}

// This is an exact, case-sensitive name match; an unknown name gives a null pointer.
const DriverModel* find_model(const std::string& model) {
    for (const auto& entry : driver_models())
        if (entry.model == model) return &entry;
    return nullptr;
}

}  // namespace kelm
