/*
 * Holds the six device configuration pages as tabs in one page. build_pages creates the pages on
 * its first call and links the Auto Tuning page to the TEC page, so a tuning save reloads TEC.
 */
#include "utility/pages/configuration_page.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "utility/pages/analog_sensor_page.h"
#include "utility/pages/auto_tuning_page.h"
#include "utility/pages/digital_sensor_page.h"
#include "utility/pages/fan_page.h"
#include "utility/pages/system_page.h"
#include "utility/pages/tec_page.h"

namespace kqr {

Cmenu15::Cmenu15(Shell& shell, QWidget* parent) : Page(shell, parent), tabs_(new QTabWidget) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);
}

void Cmenu15::build_pages() {
    // A second call returns here, so the pages and tabs are added only once.
    if (system_ != nullptr) return;
    system_ = new Cmenu5(shell_);
    analog_sensor_ = new Cmenu6(shell_);
    digital_sensor_ = new Cmenu16(shell_);
    fan_ = new Cmenu8(shell_);
    tec_ = new Cmenu9(shell_);
    auto_tuning_ = new Cmenu10(shell_);
    auto_tuning_->set_tec_page(*tec_);
    tabs_->addTab(system_, "       System       ");
    tabs_->addTab(analog_sensor_, "    Analog Temperature Sensor    ");
    tabs_->addTab(digital_sensor_, "    Digital Sensor    ");
    tabs_->addTab(fan_, "         FAN              ");
    tabs_->addTab(tec_, "          TEC            ");
    tabs_->addTab(auto_tuning_, "       Auto Tuning       ");
    // Each tab is made current once, from the last to the first, ending on index 0, the System
    // page.
    for (int i = 5; i >= 0; --i) tabs_->setCurrentIndex(i);
}

}  // namespace kqr
