#pragma once

// The digital sensor database's values and operations: the type records with
// their command rows, read, built and stored.

#include <array>
#include <cstdint>
#include <string>

#include "link/register_map.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;

using DigitalRecord = std::array<std::uint8_t, 2 * reg::kSensorTypeSlotRegisters>;

// One command row: its register address and data as hexadecimal texts, and
// its data-byte count (0 = no command; the measurement has 1..6).
struct CommandRow {
    std::string address;
    int data_bytes = 0;
    std::string data;
};

struct DigitalDatabaseValues {
    static constexpr int kTypes = reg::kDigitalSensorTypes;
    enum Row { kIdentifier, kMeasurement, kRestart, kInitial1, kInitial2, kInitial3, kRows };
    static constexpr int kMode8Bit = 0;
    static constexpr int kMode16Bit = 1;

    int type = 0;
    std::string name;
    double ratio = 0;  // C per step
    int mode = kMode8Bit;
    std::array<CommandRow, kRows> rows{};
    std::array<DigitalRecord, kTypes> records{};
    bool listed = false;
    bool save_enabled = false;

    DigitalDatabaseValues() { rows[kMeasurement].data_bytes = 1; }
};

// Record bytes of the write commands (restart, initial 1..3).
constexpr std::array<int, 4> kWriteCommandBases{52, 58, 64, 70};

// "%2d :%s" of type t + 1 and its name.
std::string digital_type_entry(int type, const std::string& name);
// The name of a record (bytes 0..31 up to the first NUL).
std::string record_name(const DigitalRecord& record);
// The fields of a record, as the type selection shows them.
void show_record(const DigitalRecord& record, DigitalDatabaseValues& v);
// The record from the fields, as "Save Setting" builds it over the old one.
void build_record(const DigitalDatabaseValues& v, DigitalRecord& record);
// Empty when text is one hexadecimal number up to max (value set), else the
// text to show.
std::string hex_field_error(const std::string& text, unsigned max, unsigned& value);

class DigitalDatabaseActions {
  public:
    DigitalDatabaseActions(Link& link, UiServices& ui);

    DigitalDatabaseValues values;

    // "Load sense database"; false when a record was not answered.
    bool load();
    void select_type();
    // "Save Setting"; false when the record could not be written.
    bool save();

  private:
    Link& link_;
    UiServices& ui_;
};

}  // namespace kqr
