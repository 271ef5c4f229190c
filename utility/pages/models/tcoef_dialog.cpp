/*
 * Builds the ADC temperature-coefficient window over a TcoefActions object that it owns and that
 * holds every value shown. Each button runs act: the fields are read into actions_->values, the
 * chosen action runs, and all fields are redrawn from the values. Unlike the sample dialog there
 * is no running check, so each action runs to its end inside the click. The result field is read
 * back, so hand edits to the coefficient list reach the actions; the stored and pull-high fields
 * are only written.
 */
#include "utility/pages/models/tcoef_dialog.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/models/adc_coefficient.h"
#include "utility/models/model_text.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/models/model_fields.h"
#include "utility/pages/shell.h"

namespace kqr {

class TcoefDialog::Widgets {
  public:
    QLineEdit* path = nullptr;
    QLineEdit* result = nullptr;
    QLineEdit* stored = nullptr;
    QLineEdit* status = nullptr;
    QRadioButton* constant = nullptr;
    QRadioButton* automatic = nullptr;
    QLineEdit* temperature = nullptr;
    QLineEdit* ratio = nullptr;
    QLineEdit* tcr = nullptr;
    QLineEdit* pull_high = nullptr;
    // One checkbox per ADC input, labelled A1 upwards; index c maps to values.channels[c].
    std::array<QCheckBox*, models::kAdcInputs> channels{};
};

namespace {

// The dialog's fields grow with it.
QLineEdit* field(const QString& name, int min_width = 70) {
    // kAnyWidth leaves the width free and min_width sets a floor, so the 360-wide path field can
    // grow but never shrink below 360.
    QLineEdit* e = named_field(name, kAnyWidth);
    e->setMinimumWidth(min_width);
    return e;
}

const char* const kProcedure =
    "ADC temperature coefficient (TCO)  will cause measurement drift at different chip "
    "temperature.  Each ADC has its own TCO  value for each channel.\n"
    "1. Remove all temperature sensors from the connectors J60 and J90.\n"
    "2. Select the push data \"system temperature\" and \"A1-A8 temperature\" and start auto "
    "push (Operation page).\n"
    "3. Set the temperature to 47 C and wait until the ADC temperature stops rising.\n"
    "4. Set a constant 20 C and wait until it stops falling.\n"
    "5. Stop auto push, then process the data here.";

}  // namespace

// The actions get the shell's link and a lambda that asks for the log folder on each call; build
// must precede show_values, which dereferences the widget pointers.
TcoefDialog::TcoefDialog(Shell& shell, QWidget* parent)
    : QDialog(parent),
      shell_(shell),
      actions_(std::make_unique<TcoefActions>(&shell.link(), shell.ui(),
                                              [&shell] { return shell.log_folder(); })),
      widgets_(std::make_unique<Widgets>()) {
    setWindowTitle("ADC temperature coefficient");
    setObjectName("tcoef_dialog");
    build();
    show_values();
}

TcoefDialog::~TcoefDialog() = default;

QWidget* TcoefDialog::build_compensation() {
    Widgets& w = *widgets_;
    auto* box = new QGroupBox("Temperature compensation");
    auto* g = new QGridLayout(box);
    w.constant = new QRadioButton("Constant");
    w.constant->setObjectName("constant");
    w.automatic = new QRadioButton("Auto");
    w.automatic->setObjectName("auto");
    // The group, owned by the box, makes Constant and Auto exclusive; show_values still sets both
    // explicitly.
    auto* group = new QButtonGroup(box);
    group->addButton(w.constant);
    group->addButton(w.automatic);
    w.temperature = field("compensation_temperature");
    w.ratio = field("ratio");
    w.tcr = field("tcr");
    w.pull_high = field("pull_high");
    // The pull-high value is shown from the values but never read back by take_values.
    w.pull_high->setReadOnly(true);
    g->addWidget(w.constant, 0, 0);
    g->addWidget(w.temperature, 0, 1);
    g->addWidget(w.automatic, 1, 0);
    g->addWidget(new QLabel("Ratio"), 2, 0);
    g->addWidget(w.ratio, 2, 1);
    g->addWidget(new QLabel("( 0 -- 1.0)"), 2, 2);
    g->addWidget(new QLabel("Pull high resistor  TCR"), 3, 0);
    g->addWidget(w.tcr, 3, 1);
    g->addWidget(new QLabel("PPM"), 3, 2);
    g->addWidget(new QLabel("Pull high resistor  Value"), 4, 0);
    g->addWidget(w.pull_high, 4, 1);
    auto* load = named_button("Load", "load");
    auto* apply = named_button("Apply", "apply");
    g->addWidget(load, 5, 0);
    g->addWidget(apply, 5, 1);
    // Load and Apply read the fields first, so Apply uses what is typed, not what was last shown.
    connect(load, &QPushButton::clicked, this, [this] { act(&TcoefActions::load); });
    connect(apply, &QPushButton::clicked, this, [this] { act(&TcoefActions::apply); });
    return box;
}

void TcoefDialog::build() {
    Widgets& w = *widgets_;
    auto* layout = new QGridLayout(this);
    auto* procedure = new QLabel(kProcedure);
    procedure->setWordWrap(true);
    layout->addWidget(procedure, 0, 0, 1, 2);

    auto* data = new QGroupBox("Coefficients");
    auto* g = new QGridLayout(data);
    auto* browse = named_button("Browse push data", "browse");
    w.path = field("log_path", 360);
    g->addWidget(browse, 0, 0);
    g->addWidget(w.path, 0, 1, 1, 3);
    g->addWidget(new QLabel("Result  (ADC_CH1,ADC_CH2,......ADC_CH8)"), 1, 0, 1, 4);
    w.result = field("result", 660);
    g->addWidget(w.result, 2, 0, 1, 4);
    auto* channels = new QHBoxLayout;
    for (int c = 0; c < models::kAdcInputs; ++c) {
        w.channels[c] = new QCheckBox(QString("A%1").arg(c + 1));
        w.channels[c]->setObjectName(QString("channel_A%1").arg(c + 1));
        channels->addWidget(w.channels[c]);
    }
    g->addLayout(channels, 3, 0, 1, 4);
    auto* defaults = named_button("Load default", "load_default");
    auto* save = named_button("Save compensate value to  EEPROM", "save");
    auto* stored_load = named_button("Load from EEPROM", "load_eeprom");
    w.stored = field("stored", 660);
    // Read-only: filled from stored_text by show_values and not read back.
    w.stored->setReadOnly(true);
    g->addWidget(defaults, 4, 0);
    g->addWidget(save, 4, 1, 1, 2);
    g->addWidget(stored_load, 5, 0);
    g->addWidget(w.stored, 6, 0, 1, 4);
    layout->addWidget(data, 1, 0);
    layout->addWidget(build_compensation(), 1, 1);

    w.status = field("status", 700);
    w.status->setReadOnly(true);
    layout->addWidget(w.status, 2, 0, 1, 2);
    auto* exit = named_button("EXIT", "exit");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(exit);
    layout->addLayout(buttons, 3, 0, 1, 2);

    connect(browse, &QPushButton::clicked, this, [this] { act(&TcoefActions::browse); });
    connect(defaults, &QPushButton::clicked, this, [this] { act(&TcoefActions::load_default); });
    connect(save, &QPushButton::clicked, this, [this] { act(&TcoefActions::save_to_eeprom); });
    connect(stored_load, &QPushButton::clicked, this,
            [this] { act(&TcoefActions::load_from_eeprom); });
    connect(exit, &QPushButton::clicked, this, &TcoefDialog::reject);
}

// Reads the three numbers through one FieldReader, with bounds of -100 to 200 for the temperature,
// 0 to 1 for the ratio and -3276.8 to 3276.7 for the TCR. The radio, path, result text and channel
// boxes are copied as they stand, and callers act only when ok() is true.
bool TcoefDialog::take_values() {
    Widgets& w = *widgets_;
    TcoefValues& v = actions_->values;
    FieldReader r(shell_.ui());
    r.number(*w.temperature, v.compensation_temperature, -100, 200);
    r.number(*w.ratio, v.ratio, 0, 1.0);
    r.number(*w.tcr, v.tcr_ppm, -3276.8, 3276.7);
    // Only Auto is read; Constant is implied by Auto being unchecked.
    v.auto_compensation = w.automatic->isChecked();
    v.log_path = w.path->text().toStdString();
    v.result_text = w.result->text().toStdString();
    for (int c = 0; c < models::kAdcInputs; ++c)
        v.channels[static_cast<std::size_t>(c)] = w.channels[c]->isChecked();
    return r.ok();
}

void TcoefDialog::show_values() {
    Widgets& w = *widgets_;
    const TcoefValues& v = actions_->values;
    w.path->setText(QString::fromStdString(v.log_path));
    w.result->setText(QString::fromStdString(v.result_text));
    // The cursor is set to 0 after each long text so the start of the list shows rather than its
    // end.
    w.result->setCursorPosition(0);
    w.stored->setText(QString::fromStdString(v.stored_text));
    w.stored->setCursorPosition(0);
    w.status->setText(QString::fromStdString(v.status));
    w.automatic->setChecked(v.auto_compensation);
    w.constant->setChecked(!v.auto_compensation);
    show_number(*w.temperature, v.compensation_temperature);
    show_number(*w.ratio, v.ratio);
    show_number(*w.tcr, v.tcr_ppm);
    show_number(*w.pull_high, v.pull_high_ohm);
    for (int c = 0; c < models::kAdcInputs; ++c)
        w.channels[c]->setChecked(v.channels[static_cast<std::size_t>(c)]);
}

// A rejected field skips both the action and the redraw, so the typed text stays for correction;
// member pointers let every button share this path.
void TcoefDialog::act(void (TcoefActions::*operation)()) {
    if (!take_values()) return;
    (actions_.get()->*operation)();
    show_values();
}

}  // namespace kqr
