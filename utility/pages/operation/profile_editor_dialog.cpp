/*
 * Builds the temperature profile dialog, which only copies ProfileEditorActions::values to and
 * from its controls; loading, saving, files, paging and generation are all done by
 * ProfileEditorActions. Every button goes through act: take_values reads all fields into a copy
 * and commits it only when none is refused, the action runs, and show_values repaints. The profile
 * and page lists take the edits first too, and roll their choice back on refusal, so the display
 * never mixes two profiles or pages. showing_ marks a repaint so the mode radios' toggled signal
 * does not redraw the mode sketch midway.
 */
#include "utility/pages/operation/profile_editor_dialog.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "link/text_helpers.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/controls.h"
#include "utility/pages/fields.h"

namespace kqr {

// Dialog --------------------------------------------------------------------

namespace {

// Controls carry a name by role, for tests and for whoever scripts the dialog.
// A sketch of the generated temperature course of a mode.
QPixmap mode_picture(GeneratorMode mode) {
    // The sketch is drawn on a 220 by 90 canvas with gray axes along x = 10 and y = 80; screen y
    // grows downward, so y = 20 is the high temperature and y = 70 the low one.
    QPixmap picture(220, 90);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::lightGray, 1));
    painter.drawLine(10, 80, 210, 80);
    painter.drawLine(10, 10, 10, 80);
    QPolygonF course;
    switch (mode) {
        case GeneratorMode::FixedRamp:
            // Starts at a neutral 55, then three equal cycles 62 px wide from x = 20, 82 and 144:
            // low for 20 px, a 10 px rise, high for 20 px, a 6 px fall; the last cycle ends at x =
            // 206, inside the canvas.
            course << QPointF(10, 55) << QPointF(20, 55);
            for (int c = 0; c < 3; ++c) {
                const double x = 20 + c * 62;
                course << QPointF(x + 6, 70) << QPointF(x + 26, 70) << QPointF(x + 36, 20)
                       << QPointF(x + 56, 20) << QPointF(x + 62, 70);
            }
            break;
        case GeneratorMode::RampSweep: {
            course << QPointF(10, 55) << QPointF(18, 20) << QPointF(26, 20);
            double x = 26;
            for (int k = 1; k <= 6; ++k) {
                // Each cycle's ramp run shrinks as 24 / k, so k = 1 to 6 gives 24, 12, 8, 6, 4.8
                // and 4 px and ever steeper ramps; the cycles are 60, 36, 28, 24, 21.6 and 20 px
                // wide and the course ends at x = 215.6.
                const double ramp = 24.0 / k;
                course << QPointF(x + ramp, 70) << QPointF(x + ramp + 6, 70)
                       << QPointF(x + 2 * ramp + 6, 20) << QPointF(x + 2 * ramp + 12, 20);
                x += 2 * ramp + 12;
            }
            break;
        }
        case GeneratorMode::SixLevels: {
            course << QPointF(10, 55) << QPointF(20, 70);
            double x = 20, y = 70;
            // y climbs 8 px per level for the first six levels, 70 to 22, then falls back the same
            // way to 70; each level is a 12 px flat after a 2 px step, and the last ends at x =
            // 188.
            for (int k = 0; k < 12; ++k, x += 14) {
                y += k < 6 ? -8 : 8;
                course << QPointF(x + 2, y) << QPointF(x + 14, y);
            }
            break;
        }
    }
    painter.setPen(QPen(QColor(200, 40, 40), 2));
    painter.drawPolyline(course);
    return picture;
}

}  // namespace

ProfileEditorDialog::ProfileEditorDialog(ProfileEditorActions& actions, UiServices& ui,
                                         QWidget* parent)
    : QDialog(parent), actions_(actions), ui_(ui) {
    setWindowTitle("Temperature Profile");
    // build must come first: the loop below finds only the buttons that already exist.
    build();
    // Enter in a field must not press a button: "Load from MCU" would throw
    // the edits away. No button is a default one.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // Only repaints the current values; reading a profile from the controller is left to
    // open_profile.
    show_values();
}

void ProfileEditorDialog::build() {
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    profile_ = named(new QComboBox, "profile");
    profile_->setMinimumWidth(260);
    // The items start empty so their count and order are fixed: item p is profile p, and
    // show_values later writes each item's text from values.entries.
    for (int p = 0; p < reg::kProfiles; ++p) profile_->addItem(QString());
    top->addWidget(profile_);
    auto* load = named(new QPushButton("Load from MCU"), "load");
    save_ = named(new QPushButton("Save to MCU"), "save");
    auto* load_file = named(new QPushButton("Load TP file"), "load_file");
    auto* save_file = named(new QPushButton("Save TP file"), "save_file");
    for (QPushButton* b : {load, save_, load_file, save_file}) top->addWidget(b);
    top->addStretch();
    layout->addLayout(top);

    auto* header = new QHBoxLayout;
    header->addWidget(new QLabel("Profile Name"));
    name_ = named(new QLineEdit, "name");
    name_->setMaxLength(TemperatureProfile::kNameMax);
    name_->setMinimumWidth(220);
    header->addWidget(name_);
    header->addSpacing(16);
    header->addWidget(new QLabel("Repeat "));
    repeat_count_ = named_field("repeat_count", 60);
    header->addWidget(repeat_count_);
    header->addWidget(new QLabel("cycle"));
    repeat_start_ = named(new QComboBox, "repeat_start");
    repeat_end_ = named(new QComboBox, "repeat_end");
    for (int s = 0; s < TemperatureProfile::kSteps; ++s) {
        repeat_start_->addItem(QString("Step%1").arg(s));
        repeat_end_->addItem(QString("Step%1").arg(s));
    }
    header->addWidget(repeat_start_);
    header->addWidget(new QLabel("<-->"));
    header->addWidget(repeat_end_);
    heater_cover_ =
        named_field("heater_cover", 70);  // the controller keeps it; not offered for editing
    heater_cover_->setVisible(false);
    header->addWidget(heater_cover_);
    header->addStretch();
    layout->addLayout(header);

    auto* steps = new QGroupBox;
    auto* grid = new QGridLayout(steps);
    page_ = named(new QComboBox, "step_page");
    // The page index times ProfileEditorValues::kRows is the first step shown; show_values labels
    // the rows with it.
    page_->addItems({"Step 0-8", "Step 9-17", "Step 18-26"});
    grid->addWidget(page_, 0, 0);
    const char* columns[] = {"TM0 (C)", "TM1 (C)", "Ramp Rate (C/S)", "Duration (S)"};
    const char* column_names[] = {"tm0", "tm1", "ramp", "duration"};
    for (int c = 0; c < 4; ++c) grid->addWidget(new QLabel(columns[c]), 0, c + 1);
    for (int r = 0; r < ProfileEditorValues::kRows; ++r) {
        row_labels_[r] = named(new QLabel, QString("row_label_%1").arg(r));
        grid->addWidget(row_labels_[r], r + 1, 0);
        for (int c = 0; c < 4; ++c) {
            // Object names follow the column and row, e.g. "tm0_2" or "duration_8".
            row_fields_[r][c] = named_field(QString("%1_%2").arg(column_names[c]).arg(r), 90);
            grid->addWidget(row_fields_[r][c], r + 1, c + 1);
        }
    }
    grid->setColumnStretch(5, 1);
    layout->addWidget(steps);
    layout->addWidget(build_generator());

    // Every button goes through act, so a refused field stops the action before it runs.
    connect(load, &QPushButton::clicked, this, [this] { act(&ProfileEditorActions::load); });
    connect(save_, &QPushButton::clicked, this, [this] { act(&ProfileEditorActions::save); });
    connect(load_file, &QPushButton::clicked, this,
            [this] { act(&ProfileEditorActions::load_file); });
    connect(save_file, &QPushButton::clicked, this,
            [this] { act(&ProfileEditorActions::save_file); });
    connect(generate_, &QPushButton::clicked, this,
            [this] { act(&ProfileEditorActions::generate); });
    // activated fires only on a user choice, not on the setCurrentIndex in show_values, so a
    // repaint cannot start another load.
    connect(profile_, &QComboBox::activated, this, [this] {
        // A refused field keeps the profile on display: the list must not name
        // another profile than the one the header and rows belong to.
        if (!take_values()) {
            profile_->setCurrentIndex(actions_.values.profile);
            return;
        }
        // take_values has already stored the new index in values.profile, so this loads the newly
        // chosen profile.
        actions_.load();
        show_values();
    });
    connect(page_, &QComboBox::activated, this, [this](int page) {
        if (!take_values()) {
            page_->setCurrentIndex(actions_.shown_page());
            return;
        }
        // The current page's edits were stored by take_values before change_page replaces the rows
        // with those of the new page.
        actions_.values.step_page = page;
        actions_.change_page();
        show_values();
    });
    // toggled fires for the radio losing the check as well as the one gaining it, and also on
    // setChecked from show_values; the on and showing_ tests let only a user's choice redraw the
    // mode.
    for (QRadioButton* mode : modes_)
        connect(mode, &QRadioButton::toggled, this, [this](bool on) {
            if (on && !showing_) show_mode();
        });
}

QWidget* ProfileEditorDialog::build_generator() {
    auto* box = new QGroupBox("Auto generate testing profile");
    auto* layout = new QHBoxLayout(box);

    auto* radios = new QVBoxLayout;
    const char* titles[][2] = {{"2 Level Ramping", "Fixed Ramping Rate"},
                               {"2 Level Ramping", "Ramping rate Sweep"},
                               {"Six Level Ramping", "Each level  (T2-T1)/6"}};
    // Radio m stands for GeneratorMode m: take_values and show_mode cast the index, so this order
    // must match the enumeration.
    for (int m = 0; m < 3; ++m) {
        modes_[m] = named(new QRadioButton(titles[m][0]), QString("generator_mode_%1").arg(m));
        radios->addWidget(modes_[m]);
        auto* note = new QLabel(QString("    ") + titles[m][1]);
        radios->addWidget(note);
    }
    layout->addLayout(radios);

    auto* grid = new QGridLayout;
    t1_ = named_field("t1", 70);
    ramp_down_ = named_field("ramp_down", 70);
    down_duration_ = named_field("down_duration", 70);
    t2_ = named_field("t2", 70);
    ramp_up_ = named_field("ramp_up", 70);
    up_duration_ = named_field("up_duration", 70);
    repeat_ = named_field("repeat", 70);
    down_note_ = named(new QLabel("1-12"), "down_note");
    up_note_ = named(new QLabel("1-12"), "up_note");
    down_caption_ = named(new QLabel, "down_caption");
    up_caption_ = named(new QLabel, "up_caption");
    grid->addWidget(new QLabel("T1"), 0, 0);
    grid->addWidget(t1_, 0, 1);
    grid->addWidget(new QLabel("C"), 0, 2);
    grid->addWidget(new QLabel("Ramp Down"), 0, 3);
    grid->addWidget(ramp_down_, 0, 4);
    // The ramp field and its "1-12" note share one grid cell; show_mode makes exactly one of them
    // visible.
    grid->addWidget(down_note_, 0, 4);
    grid->addWidget(new QLabel("C/S"), 0, 5);
    grid->addWidget(down_caption_, 0, 6);
    grid->addWidget(down_duration_, 0, 7);
    grid->addWidget(new QLabel("S"), 0, 8);
    grid->addWidget(new QLabel("T2"), 1, 0);
    grid->addWidget(t2_, 1, 1);
    grid->addWidget(new QLabel("C"), 1, 2);
    grid->addWidget(new QLabel("Ramping Up"), 1, 3);
    grid->addWidget(ramp_up_, 1, 4);
    grid->addWidget(up_note_, 1, 4);
    grid->addWidget(new QLabel("C/S"), 1, 5);
    grid->addWidget(up_caption_, 1, 6);
    grid->addWidget(up_duration_, 1, 7);
    grid->addWidget(new QLabel("S"), 1, 8);
    grid->addWidget(new QLabel("Repeat"), 2, 0);
    grid->addWidget(repeat_, 2, 1);
    grid->addWidget(new QLabel("cycle"), 2, 2);
    generate_ = named(new QPushButton("Generate"), "generate");
    grid->addWidget(generate_, 2, 3);
    estimate_ = named(new QLabel, "estimate");
    grid->addWidget(estimate_, 2, 4, 1, 5);
    layout->addLayout(grid);

    illustration_ = named(new QLabel, "illustration");
    layout->addWidget(illustration_);
    return box;
}

// The current values are shown first because act's take_values reads the fields back before the
// load; the mode display comes last since show_values does not redraw it.
void ProfileEditorDialog::open_profile() {
    show_values();
    act(&ProfileEditorActions::load);
    show_mode();
}

bool ProfileEditorDialog::take_values() {
    // Everything is read into a copy, so a refused field leaves actions_.values as it was.
    ProfileEditorValues v = actions_.values;
    FieldReader read(ui_);
    // List indexes need no check: the lists hold only valid choices, and the profile index is the
    // profile number.
    v.profile = profile_->currentIndex();
    v.name = name_->text().toStdString();
    read.text(*name_, v.name, TemperatureProfile::kNameMax);
    read.integer(*repeat_count_, v.repeat_count, 0, 65535);
    v.repeat_start = repeat_start_->currentIndex();
    v.repeat_end = repeat_end_->currentIndex();
    read.number(*heater_cover_, v.heater_cover, -32768, 32767);
    for (int r = 0; r < ProfileEditorValues::kRows; ++r) {
        read.number(*row_fields_[r][0], v.rows[r].tm0, -327.68, 327.67);
        read.number(*row_fields_[r][1], v.rows[r].tm1, -327.68, 327.67);
        read.number(*row_fields_[r][2], v.rows[r].ramp, 0, 65.534);
        read.number(*row_fields_[r][3], v.rows[r].duration, 0, 32767.5);
    }
    // When no radio is checked the previous generator mode is kept.
    for (int m = 0; m < 3; ++m)
        if (modes_[m]->isChecked()) v.generator_mode = static_cast<GeneratorMode>(m);
    GeneratorInputs& g = v.generator;
    read.number(*t1_, g.t1, -327.68, 327.67);
    read.number(*ramp_down_, g.ramp_down, -65.534, 65.534);
    read.number(*down_duration_, g.down_duration, 0, 32767.5);
    read.number(*t2_, g.t2, -327.68, 327.67);
    read.number(*ramp_up_, g.ramp_up, -65.534, 65.534);
    read.number(*up_duration_, g.up_duration, 0, 32767.5);
    read.integer(*repeat_, g.repeat, 0, 65535);
    // Any refusal returns here before the copy is committed; the list handlers then roll their
    // choice back.
    if (!read.ok()) return false;
    actions_.values = v;
    return true;
}

void ProfileEditorDialog::show_values() {
    // Set for the whole repaint so the toggled handlers of the mode radios ignore the checks made
    // below.
    showing_ = true;
    const ProfileEditorValues& v = actions_.values;
    for (int p = 0; p < reg::kProfiles; ++p)
        profile_->setItemText(p, QString::fromStdString(v.entries[p]));
    profile_->setCurrentIndex(v.profile);
    name_->setText(QString::fromStdString(v.name));
    repeat_count_->setText(QString::number(v.repeat_count));
    repeat_start_->setCurrentIndex(v.repeat_start);
    repeat_end_->setCurrentIndex(v.repeat_end);
    heater_cover_->setText(field_text(v.heater_cover));
    // The page list follows actions_.shown_page(), the same page the row labels are computed from.
    page_->setCurrentIndex(actions_.shown_page());
    for (int r = 0; r < ProfileEditorValues::kRows; ++r) {
        // Step number = kRows times the page plus the row; with nine rows, row 2 on the second
        // page (index 1) is step 11.
        row_labels_[r]->setText(QString::fromStdString(
            step_label(ProfileEditorValues::kRows * actions_.shown_page() + r)));
        const StepRow& row = v.rows[r];
        const double cells[] = {row.tm0, row.tm1, row.ramp, row.duration};
        for (int c = 0; c < 4; ++c) row_fields_[r][c]->setText(field_text(cells[c]));
    }
    // setChecked emits toggled here, but showing_ is still set, so the mode sketch is not redrawn.
    modes_[static_cast<int>(v.generator_mode)]->setChecked(true);
    const GeneratorInputs& g = v.generator;
    t1_->setText(field_text(g.t1));
    ramp_down_->setText(field_text(g.ramp_down));
    down_duration_->setText(field_text(g.down_duration));
    t2_->setText(field_text(g.t2));
    ramp_up_->setText(field_text(g.ramp_up));
    up_duration_->setText(field_text(g.up_duration));
    repeat_->setText(QString::number(g.repeat));
    estimate_->setText(QString::fromStdString(v.estimate));
    // Save and Generate follow flags computed by ProfileEditorActions, not by this dialog.
    save_->setEnabled(v.save_enabled);
    generate_->setEnabled(v.generate_enabled);
    showing_ = false;
}

void ProfileEditorDialog::show_mode() {
    // Falls back to mode 0 when no radio is checked.
    int mode = 0;
    for (int m = 0; m < 3; ++m)
        if (modes_[m]->isChecked()) mode = m;
    // The sweep sets its own rates; the other two modes use both ramp fields.
    const bool sweep = mode == static_cast<int>(GeneratorMode::RampSweep);
    // In sweep mode the ramp fields are hidden and the "1-12" notes take their place.
    ramp_down_->setVisible(!sweep);
    ramp_up_->setVisible(!sweep);
    down_note_->setVisible(sweep);
    up_note_->setVisible(sweep);
    const bool levels = mode == static_cast<int>(GeneratorMode::SixLevels);
    // Only the captions change between modes; the same two duration fields are read in every mode.
    down_caption_->setText(levels ? "Down Duration" : "T1 Dwell Time");
    up_caption_->setText(levels ? "Up Duration" : "T2 Dwell Time");
    illustration_->setPixmap(mode_picture(static_cast<GeneratorMode>(mode)));
}

void ProfileEditorDialog::act(void (ProfileEditorActions::*action)()) {
    // A refused field stops here: the action does not run and nothing is repainted.
    if (!take_values()) return;
    (actions_.*action)();
    show_values();
}

}  // namespace kqr
