/*
 * Edits the controller's table of analog sensor types. Register helpers move floats, names and
 * parameter blocks to and from the active node; AnalogDatabaseActions holds the dialog's values
 * and runs load, type selection, model save, conversions, local table calculations and sensor file
 * export and import; Cmenu7 mirrors those values in widgets. Each dialog action copies the widgets
 * into the values through take_values, which refuses the whole copy if any field fails to read,
 * then runs the operation and repaints with show_values. Type selection and the conversion tools
 * work through the controller's converter registers: the type goes to the converter's type
 * register first, then a value is written and read back.
 */
#include "utility/pages/analog_sensor_database.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "link/link.h"
#include "utility/pages/fields.h"

namespace kqr {

namespace {

// Sixteen registers hold a name of up to 32 bytes, two bytes per register.
constexpr int kNameRegisters = 16;
// Each parameter is a float spread over two registers.
constexpr int kParameterRegisters = 2 * reg::kSensorTypeParameters;

// The parameter block follows the name in the type's record, so its offset is the record offset
// plus 16, e.g. a record at offset 40 has its parameters at 56.
reg::Address parameters_address(int type) {
    const reg::Address a = reg::analog_sensor_type(type);
    return {a.segment, static_cast<std::uint8_t>(a.offset + kNameRegisters)};
}

}  // namespace

// Register helpers ---------------------------------------------------------------

bool read_float(Link& link, reg::Address address, float& value) {
    // The two words are copied byte for byte into the float, so the value follows the words'
    // layout in memory as the link filled them.
    std::uint16_t words[2];
    if (link.modbus_read(link.active_node(), address.segment, address.offset, 2, words) == 0)
        return false;
    std::memcpy(&value, words, sizeof value);
    return true;
}

bool write_float(Link& link, reg::Address address, float value) {
    std::uint16_t words[2];
    std::memcpy(words, &value, sizeof value);
    return link.modbus_write_multiple_reg(link.active_node(), address.segment, address.offset, 2,
                                          words) != 0;
}

bool read_name(Link& link, reg::Address address, std::string& name) {
    // One byte more than the 32 read stays zero, so the string ends even when all 32 bytes are
    // used.
    char bytes[2 * kNameRegisters + 1] = {};
    if (link.modbus_read(link.active_node(), address.segment, address.offset, kNameRegisters,
                         bytes) == 0)
        return false;
    name = bytes;  // ends at the first NUL, or after 32 bytes
    return true;
}

bool write_name(Link& link, reg::Address address, const std::string& name) {
    // Zero-filled, so a shorter name is padded with NULs, where read_name stops.
    char bytes[2 * kNameRegisters] = {};
    const std::string cut = cut_sensor_name(name);
    std::memcpy(bytes, cut.data(), cut.size());
    return link.modbus_write_multiple_reg(link.active_node(), address.segment, address.offset,
                                          kNameRegisters, bytes) != 0;
}

bool store_segment(Link& link, UiServices& ui, std::uint8_t segment) {
    // The info message is shown only when the store to EEPROM got an answer.
    if (link.AccessEEPROM(SegmentMode::Save, segment) == 0) return false;
    ui.message(kStoredToEeprom, "info", MessageIcon::Information);
    return true;
}

// Pure rules -------------------------------------------------------------------

std::string analog_type_entry(int type, const std::string& name) {
    // Types are listed one-based in a two-wide field, e.g. type 0 named "PT100" gives " 1 :PT100".
    return format_text("%2d :%s", type + 1, name.c_str());
}

// Pairs each table temperature with the resistance at the same index, both narrowed to float.
std::array<TablePoint, kTablePoints> table_points(const AnalogDatabaseValues& v) {
    std::array<TablePoint, kTablePoints> table{};
    for (int k = 0; k < kTablePoints; ++k)
        table[k] = {static_cast<float>(v.temperatures[k]), static_cast<float>(v.resistances[k])};
    return table;
}

// RTD coefficients are built from the fields and never refused; the NTC route returns
// ntc_parameters' refusal text, which is empty when it succeeds.
std::string model_parameters(const AnalogDatabaseValues& v, SensorParameters& p) {
    if (v.method == AnalogDatabaseValues::kMethodRtdView) {
        p = rtd_parameters(v.r0, v.rtd_a, v.rtd_b, v.rtd_c);
        return "";
    }
    return ntc_parameters(table_points(v), p);
}

// Operations -------------------------------------------------------------------

AnalogDatabaseActions::AnalogDatabaseActions(Link& link, UiServices& ui,
                                             std::function<std::string()> log_folder)
    : link_(link), ui_(ui), log_folder_(std::move(log_folder)) {}

// Writes only the parameter block, not the name, and does not store it to EEPROM.
bool AnalogDatabaseActions::write_parameters(int type, const SensorParameters& p) {
    const reg::Address a = parameters_address(type);
    return link_.modbus_write_multiple_reg(link_.active_node(), a.segment, a.offset,
                                           kParameterRegisters, p.data()) != 0;
}

// Reads every type's name and parameters; a failed name read stops with false and leaves listed
// unchanged, while a parameter read's result is not checked.
bool AnalogDatabaseActions::load() {
    for (int t = 0; t < AnalogDatabaseValues::kTypes; ++t) {
        if (!read_name(link_, reg::analog_sensor_type(t), values.names[t])) return false;
        const reg::Address a = parameters_address(t);
        link_.modbus_read(link_.active_node(), a.segment, a.offset, kParameterRegisters,
                          values.parameters[t].data());
    }
    values.listed = true;
    // After listing, the type at index 1 is selected; load returns true whatever select_type
    // returns.
    values.type = 1;
    select_type();
    values.save_enabled = true;
    return true;
}

bool AnalogDatabaseActions::select_type() {
    AnalogDatabaseValues& v = values;
    const SensorParameters& p = v.parameters[v.type];
    v.name = v.names[v.type];
    // The first parameter chooses the view: kMethodRtd fills the RTD fields from parameters 1 to
    // 4, any other value shows the NTC view and leaves the RTD fields as they were.
    if (p[0] == kMethodRtd) {
        v.r0 = p[1];
        v.rtd_a = p[2];
        v.rtd_b = p[3];
        v.rtd_c = p[4];
        v.method = AnalogDatabaseValues::kMethodRtdView;
    } else {
        v.method = AnalogDatabaseValues::kMethodNtcView;
    }
    // The converter works on the type written here, so this write must come before the conversions
    // below.
    if (link_.modbus_write_single_reg(link_.active_node(), reg::kConverterSensorType.segment,
                                      reg::kConverterSensorType.offset,
                                      static_cast<std::uint16_t>(v.type)) == 0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    // The resistance row shows the controller's own conversion of the table temperatures.
    for (int k = 0; k < kTablePoints; ++k) {
        // A point whose write or read-back fails keeps its previous resistance.
        float r;
        if (write_float(link_, reg::kConverterTemperature, static_cast<float>(v.temperatures[k])) &&
            read_float(link_, reg::kConverterTemperature, r))
            v.resistances[k] = r;
    }
    return true;
}

bool AnalogDatabaseActions::save_model() {
    AnalogDatabaseValues& v = values;
    const int t = v.type;
    SensorParameters p{};
    // model_parameters fills p and returns why the model was refused, empty when it was taken.
    const std::string refused = model_parameters(v, p);
    if (!refused.empty()) {
        // No coefficients that the controller could not convert with.
        ui_.message(refused, "Warning", MessageIcon::Warning);
        return false;
    }
    // The cut name is what gets written, so names[t] below matches the controller.
    const std::string name = cut_sensor_name(v.name);
    const reg::Address a = reg::analog_sensor_type(t);
    // A controller that stops answering mid-save leaves the dialog's copy as it was.
    if (!write_name(link_, a, name) || !write_parameters(t, p)) {
        ui_.message(kNoResponseOnSave, "Warning", MessageIcon::Warning);
        return false;
    }
    // The local copies change only after both name and parameters were written.
    v.names[t] = name;
    v.parameters[t] = p;
    // The controller converts with the new model, but without the store it is
    // gone after a restart: that is no save.
    if (!store_segment(link_, ui_, a.segment)) {
        ui_.message(kNoResponseOnSave, "Warning", MessageIcon::Warning);
        return false;
    }
    // Selecting again refreshes the resistance row with the controller's conversion under the new
    // model.
    select_type();
    return true;
}

void AnalogDatabaseActions::temperature_to_resistance() {
    const std::uint8_t node = link_.active_node();
    // The type write's answer is not checked before the conversion.
    link_.modbus_write_single_reg(node, reg::kConverterSensorType.segment,
                                  reg::kConverterSensorType.offset,
                                  static_cast<std::uint16_t>(values.type));
    float r;
    // The temperature is written to the converter register and the same address is read back as
    // the resistance; the text changes only when both answered, else it keeps its previous value.
    if (write_float(link_, reg::kConverterTemperature,
                    static_cast<float>(values.convert_temperature)) &&
        read_float(link_, reg::kConverterTemperature, r))
        values.converted_resistance = format_text("%.5f", r);
}

void AnalogDatabaseActions::resistance_to_temperature() {
    const std::uint8_t node = link_.active_node();
    link_.modbus_write_single_reg(node, reg::kConverterSensorType.segment,
                                  reg::kConverterSensorType.offset,
                                  static_cast<std::uint16_t>(values.type));
    float t;
    // Same sequence as above through the resistance register, shown with six decimals.
    if (write_float(link_, reg::kConverterResistance,
                    static_cast<float>(values.convert_resistance)) &&
        read_float(link_, reg::kConverterResistance, t))
        values.converted_temperature = format_text("%.6f", t);
}

// Fills the resistance row locally from the Beta model; nothing reaches the controller until Save
// Model.
void AnalogDatabaseActions::cal_r_from_beta() {
    for (int k = 0; k < kTablePoints; ++k)
        values.resistances[k] = beta_resistance(values.r25, values.b_value, values.temperatures[k]);
}

void AnalogDatabaseActions::cal_r_from_steinhart_hart() {
    // Coefficients are narrowed to float before evaluation, so results carry float precision.
    const SteinhartHart coefficients{static_cast<float>(values.sh_a),
                                     static_cast<float>(values.sh_b),
                                     static_cast<float>(values.sh_c)};
    for (int k = 0; k < kTablePoints; ++k)
        values.resistances[k] =
            steinhart_hart_resistance(coefficients, static_cast<float>(values.temperatures[k]));
}

bool AnalogDatabaseActions::export_type() {
    namespace fs = std::filesystem;
    const int t = values.type;
    const std::optional<std::string> chosen =
        ui_.save_file_name("EXPORT", log_folder_() + values.name + ".SEN", kSensorFileFilter);
    // Cancel or an empty path returns false without a message.
    if (!chosen || chosen->empty()) return false;
    const std::string& path = *chosen;
    std::error_code ec;
    // When the existence check fails, exists returns false and no overwrite question is asked.
    if (fs::exists(path, ec) &&
        !ui_.ask_yes_no(format_text("Do you want overwrite %s ?", path.c_str()), "Warning"))
        return false;

    // Written beside and then renamed, so an existing file is never left half-written.
    const std::vector<std::uint8_t> bytes = sensor_file_bytes(values.parameters[t]);
    const std::string part = path + ".part";
    bool written = false;
    if (std::FILE* file = std::fopen(part.c_str(), "wb")) {
        written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // fclose's result counts too, because buffered bytes can fail only when the file is
        // closed.
        written = std::fclose(file) == 0 && written;
        // std::filesystem::rename replaces an existing target, so the old file is swapped only
        // after a complete write.
        if (written) fs::rename(part, path, ec);
        written = written && !ec;
        // A failed write or rename removes the partial file, so no ".part" file is left behind.
        if (!written) fs::remove(part, ec);
    }
    // Also covers fopen failing, when nothing was created.
    if (!written) {
        ui_.message(format_text("Can't open and write  File: %s ", path.c_str()), "Warning",
                    MessageIcon::Warning);
        return false;
    }
    ui_.message(
        format_text("Type %d: Sensor %s  stored at %s.", t + 1, values.name.c_str(), path.c_str()),
        "info", MessageIcon::Information);
    return true;
}

// Writes the file's parameters to the controller, then finishes through save_model, which rebuilds
// the parameters from the dialog's fields and writes name and parameters again before storing
// them.
bool AnalogDatabaseActions::import_type() {
    const int t = values.type;
    const std::optional<std::string> chosen =
        ui_.open_file_name("IMPORT", log_folder_(), kSensorFileFilter);
    if (!chosen || chosen->empty()) return false;
    const std::string& path = *chosen;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ui_.message(format_text("Can't open File: %s ", path.c_str()), "Warning",
                    MessageIcon::Warning);
        return false;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    SensorParameters p{};
    // The name comes from the file's path, not its contents; an empty name refuses the file.
    const std::string name = sensor_name_from_path(path);
    if (!read_sensor_file(bytes, p) || name.empty()) {
        ui_.message("This is invalid sensor data file.", "Warning", MessageIcon::Warning);
        return false;
    }
    values.parameters[t] = p;
    // Writing now lets select_type's conversions below already use the imported model.
    write_parameters(t, p);
    values.names[t] = name;
    select_type();
    ui_.message(format_text("Update %2d :%s.", t + 1, name.c_str()), "info",
                MessageIcon::Information);
    // Returns save_model's result, so a refused model or failed store is reported after the update
    // message.
    return save_model();
}

// Controls ---------------------------------------------------------------------

QLineEdit* sensor_edit(const char* object_name, int width, bool read_only) {
    auto* e = new QLineEdit;
    e->setObjectName(object_name);
    e->setMinimumWidth(width);
    // Allowing 40 pixels beyond the minimum lets the grid widen fields a little.
    e->setMaximumWidth(width + 40);
    e->setReadOnly(read_only);
    return e;
}

QPushButton* sensor_button(const char* caption, const char* object_name) {
    auto* b = new QPushButton(caption);
    b->setObjectName(object_name);
    return b;
}

QString sensor_number_text(double value) {
    return QString::fromStdString(field_number_text(value));
}

// Dialog -----------------------------------------------------------------------

namespace {

// Table resistances and coefficients keep the digits a float has.
QString precise_text(double value) {
    // Seven significant digits, e.g. 0.00112345678 is shown as 0.001123457.
    return QString::fromStdString(format_text("%.7g", value));
}

}  // namespace

Cmenu7::Cmenu7(AnalogDatabaseActions& actions, UiServices& ui, QWidget* parent)
    : QDialog(parent), actions_(actions), ui_(ui) {
    setWindowTitle("    Analog Sensor Database");
    setObjectName("analog_sensor_database");
    // build must run first, since show_values writes into the widgets it creates.
    build();
    show_values();
}

void Cmenu7::build() {
    auto* layout = new QGridLayout(this);
    types_ = new QListWidget;
    types_->setObjectName("types");
    types_->setMinimumWidth(300);
    layout->addWidget(types_, 0, 0, 3, 1);
    layout->addWidget(build_table(), 0, 1);
    layout->addWidget(build_method(), 1, 1);
    layout->addWidget(build_tools(), 2, 1);
    connect(types_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Ignores a cleared list (row -1), a reselection of the current type, and any change
        // before the table was loaded.
        if (row < 0 || row == actions_.values.type || !actions_.values.listed) return;
        // A field that fails to read blocks the switch.
        if (!take_values()) return;
        // The type is set before select_type because select_type reads values.type.
        actions_.values.type = row;
        // The converter's type not taken: the warning stands, the fields stay as they were.
        if (actions_.select_type()) show_values();
    });
}

QWidget* Cmenu7::build_table() {
    auto* box = new QGroupBox("Sensor");
    auto* grid = new QGridLayout(box);
    name_ = sensor_edit("name", 260);
    name_->setMaxLength(kSensorNameMax);
    grid->addWidget(new QLabel("Name"), 0, 0);
    grid->addWidget(name_, 0, 1, 1, 4);
    grid->addWidget(new QLabel("Temperature"), 1, 0);
    grid->addWidget(new QLabel("Resistance"), 2, 0);
    for (int k = 0; k < kTablePoints; ++k) {
        // Object names are one-based, e.g. temperature_1 and resistance_1 for index 0.
        temperatures_[k] = sensor_edit(format_text("temperature_%d", k + 1).c_str(), 70);
        resistances_[k] = sensor_edit(format_text("resistance_%d", k + 1).c_str(), 70);
        grid->addWidget(temperatures_[k], 1, k + 1);
        grid->addWidget(resistances_[k], 2, k + 1);
    }
    return box;
}

QWidget* Cmenu7::build_method() {
    auto* box = new QGroupBox("Model Method");
    auto* grid = new QGridLayout(box);
    rtd_ = new QRadioButton("PT100/PT1000");
    rtd_->setObjectName("method_rtd");
    ntc_ = new QRadioButton("Steinhart–Hart equation (NTC)");
    ntc_->setObjectName("method_ntc");
    auto* group = new QButtonGroup(box);
    // Button ids are the view constants, so idClicked hands its id straight to values.method.
    group->addButton(rtd_, AnalogDatabaseValues::kMethodRtdView);
    group->addButton(ntc_, AnalogDatabaseValues::kMethodNtcView);
    grid->addWidget(rtd_, 0, 0, 1, 2);
    grid->addWidget(ntc_, 0, 2, 1, 2);
    const char* labels[] = {"A",  "B",   "C",
                            "R0", "Ohm", "R(T) = R0 (1 + A T + B T² + C (T - 100) T³)"};
    for (int i = 0; i < 6; ++i) rtd_labels_[i] = new QLabel(labels[i]);
    rtd_a_ = sensor_edit("rtd_a", 90);
    rtd_b_ = sensor_edit("rtd_b", 90);
    rtd_c_ = sensor_edit("rtd_c", 90);
    r0_ = sensor_edit("r0", 90);
    grid->addWidget(rtd_labels_[5], 1, 0, 1, 6);
    grid->addWidget(rtd_labels_[0], 2, 0);
    grid->addWidget(rtd_a_, 2, 1);
    grid->addWidget(rtd_labels_[1], 2, 2);
    grid->addWidget(rtd_b_, 2, 3);
    grid->addWidget(rtd_labels_[2], 2, 4);
    grid->addWidget(rtd_c_, 2, 5);
    grid->addWidget(rtd_labels_[3], 3, 0);
    grid->addWidget(r0_, 3, 1);
    grid->addWidget(rtd_labels_[4], 3, 2);
    ntc_picture_ = new QLabel(
        "1 / (T + 273.15) = A + B ln R + C (ln R)³\n"
        "three segments: points 1-3, 3-5 and 5-7 of the table");
    ntc_picture_->setObjectName("ntc_picture");
    ntc_picture_->setFrameShape(QFrame::StyledPanel);
    grid->addWidget(ntc_picture_, 4, 0, 1, 6);
    save_ = sensor_button("Save Model", "save_model");
    grid->addWidget(save_, 5, 5);

    // Changing the method only changes the view; nothing reaches the controller until Save Model.
    connect(group, &QButtonGroup::idClicked, this, [this](int method) {
        if (!take_values()) return;
        actions_.values.method = method;
        show_values();
    });
    // save_model's result is not used here; each of its false paths has already shown a warning.
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_.save_model(); }); });
    return box;
}

QWidget* Cmenu7::build_tools() {
    auto* box = new QGroupBox("Tools");
    auto* grid = new QGridLayout(box);
    convert_temperature_ = sensor_edit("convert_temperature", 70);
    converted_resistance_ = sensor_edit("converted_resistance", 110);
    // Only the conversion tools fill these outputs.
    converted_resistance_->setReadOnly(true);
    convert_resistance_ = sensor_edit("convert_resistance", 70);
    converted_temperature_ = sensor_edit("converted_temperature", 110);
    converted_temperature_->setReadOnly(true);
    auto* to_resistance = sensor_button("Temperature to  resistance", "temperature_to_resistance");
    auto* to_temperature = sensor_button("Resistance to temperature", "resistance_to_temperature");
    grid->addWidget(convert_temperature_, 0, 0);
    grid->addWidget(new QLabel("°C --->"), 0, 1);
    grid->addWidget(converted_resistance_, 0, 2);
    grid->addWidget(new QLabel("Ohm"), 0, 3);
    grid->addWidget(to_resistance, 0, 4, 1, 2);
    grid->addWidget(convert_resistance_, 1, 0);
    grid->addWidget(new QLabel("Ohm --->"), 1, 1);
    grid->addWidget(converted_temperature_, 1, 2);
    grid->addWidget(new QLabel("°C"), 1, 3);
    grid->addWidget(to_temperature, 1, 4, 1, 2);

    b_value_ = sensor_edit("b_value", 70);
    r25_ = sensor_edit("r25", 70);
    cal_r_beta_ = sensor_button("Cal_R", "cal_r_beta");
    grid->addWidget(new QLabel("B-Value"), 2, 0);
    grid->addWidget(b_value_, 2, 1);
    grid->addWidget(new QLabel("Resistance @25°C"), 2, 2);
    grid->addWidget(r25_, 2, 3);
    grid->addWidget(cal_r_beta_, 2, 4);
    sh_a_ = sensor_edit("sh_a", 90);
    sh_b_ = sensor_edit("sh_b", 90);
    sh_c_ = sensor_edit("sh_c", 90);
    cal_r_sh_ = sensor_button("Cal_R", "cal_r_steinhart_hart");
    auto* coefficients = new QHBoxLayout;
    for (auto [label, field] : {std::pair{"A", sh_a_}, {"B", sh_b_}, {"C", sh_c_}}) {
        coefficients->addWidget(new QLabel(label));
        coefficients->addWidget(field);
    }
    grid->addLayout(coefficients, 3, 0, 1, 4);
    grid->addWidget(cal_r_sh_, 3, 4);
    auto* export_button = sensor_button("EXPORT", "export");
    auto* import_button = sensor_button("IMPORT", "import");
    grid->addWidget(export_button, 4, 4);
    grid->addWidget(import_button, 4, 5);

    connect(to_resistance, &QPushButton::clicked, this,
            [this] { act([this] { actions_.temperature_to_resistance(); }); });
    connect(to_temperature, &QPushButton::clicked, this,
            [this] { act([this] { actions_.resistance_to_temperature(); }); });
    connect(cal_r_beta_, &QPushButton::clicked, this,
            [this] { act([this] { actions_.cal_r_from_beta(); }); });
    connect(cal_r_sh_, &QPushButton::clicked, this,
            [this] { act([this] { actions_.cal_r_from_steinhart_hart(); }); });
    connect(export_button, &QPushButton::clicked, this,
            [this] { act([this] { actions_.export_type(); }); });
    connect(import_button, &QPushButton::clicked, this,
            [this] { act([this] { actions_.import_type(); }); });
    return box;
}

template <typename Operation>
void Cmenu7::act(Operation operation) {
    // Fields are taken first so the operation sees what is typed, and shown after so its results
    // appear; a field that fails to read skips both.
    if (!take_values()) return;
    operation();
    show_values();
}

void Cmenu7::load() {
    // Save starts disabled, and load enables it only after every name was read.
    actions_.values.save_enabled = false;
    actions_.load();
    show_values();
}

bool Cmenu7::take_values() {
    // Works on a copy and assigns it only when every field was read, so one bad field leaves all
    // values untouched.
    AnalogDatabaseValues v = actions_.values;
    FieldReader read(ui_);
    read.text(*name_, v.name, kSensorNameMax);
    for (int k = 0; k < kTablePoints; ++k) read.number(*temperatures_[k], v.temperatures[k]);
    for (int k = 0; k < kTablePoints; ++k) read.number(*resistances_[k], v.resistances[k]);
    // The method follows whichever radio button is checked.
    v.method = ntc_->isChecked() ? AnalogDatabaseValues::kMethodNtcView
                                 : AnalogDatabaseValues::kMethodRtdView;
    read.number(*rtd_a_, v.rtd_a);
    read.number(*rtd_b_, v.rtd_b);
    read.number(*rtd_c_, v.rtd_c);
    read.number(*r0_, v.r0);
    read.number(*convert_temperature_, v.convert_temperature);
    read.number(*convert_resistance_, v.convert_resistance);
    read.number(*b_value_, v.b_value);
    read.number(*r25_, v.r25);
    read.number(*sh_a_, v.sh_a);
    read.number(*sh_b_, v.sh_b);
    read.number(*sh_c_, v.sh_c);
    if (!read.ok()) return false;
    actions_.values = v;
    return true;
}

void Cmenu7::show_values() {
    const AnalogDatabaseValues& v = actions_.values;
    {
        // Blocking signals keeps clear and setCurrentRow from emitting currentRowChanged, which
        // would run a type switch.
        const QSignalBlocker quiet(types_);
        types_->clear();
        // Before the first load the list stays empty.
        if (v.listed) {
            for (int t = 0; t < AnalogDatabaseValues::kTypes; ++t)
                types_->addItem(QString::fromStdString(analog_type_entry(t, v.names[t])));
            types_->setCurrentRow(v.type);
        }
    }
    name_->setText(QString::fromStdString(v.name));
    for (int k = 0; k < kTablePoints; ++k) {
        temperatures_[k]->setText(sensor_number_text(v.temperatures[k]));
        resistances_[k]->setText(precise_text(v.resistances[k]));
    }
    const bool rtd = v.method == AnalogDatabaseValues::kMethodRtdView;
    (rtd ? rtd_ : ntc_)->setChecked(true);
    // RTD coefficients are shown in exponent form, e.g. 0.0039083 as 3.908300e-03.
    rtd_a_->setText(QString::fromStdString(format_text("%e", v.rtd_a)));
    rtd_b_->setText(QString::fromStdString(format_text("%e", v.rtd_b)));
    rtd_c_->setText(QString::fromStdString(format_text("%e", v.rtd_c)));
    r0_->setText(sensor_number_text(v.r0));
    // RTD fields and labels show only in the RTD view; the NTC picture and both Cal_R buttons work
    // only in the NTC view.
    for (QWidget* w : std::initializer_list<QWidget*>{rtd_a_, rtd_b_, rtd_c_, r0_})
        w->setVisible(rtd);
    for (QLabel* label : rtd_labels_) label->setVisible(rtd);
    ntc_picture_->setVisible(!rtd);
    cal_r_beta_->setEnabled(!rtd);
    cal_r_sh_->setEnabled(!rtd);
    save_->setEnabled(v.save_enabled);
    convert_temperature_->setText(sensor_number_text(v.convert_temperature));
    convert_resistance_->setText(sensor_number_text(v.convert_resistance));
    converted_resistance_->setText(QString::fromStdString(v.converted_resistance));
    converted_temperature_->setText(QString::fromStdString(v.converted_temperature));
    b_value_->setText(sensor_number_text(v.b_value));
    r25_->setText(sensor_number_text(v.r25));
    sh_a_->setText(precise_text(v.sh_a));
    sh_b_->setText(precise_text(v.sh_b));
    sh_c_->setText(precise_text(v.sh_c));
}

void Cmenu7::keyPressEvent(QKeyEvent* event) {
    // Return, Enter and Escape are swallowed, so they neither press a default button nor close the
    // dialog as QDialog would.
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

}  // namespace kqr
