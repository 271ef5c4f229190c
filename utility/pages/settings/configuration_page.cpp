/*
 * Holds the six device configuration pages as tabs: the constructor makes only an empty tab
 * widget, and build_pages creates the pages, wires the Auto Tuning page to the TEC page and adds
 * them in order. The page accessors dereference their pointers, so they need build_pages to have
 * run first.
 */
#include "utility/pages/settings/configuration_page.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "utility/pages/sensors/analog_sensor_page.h"
#include "utility/pages/sensors/digital_sensor_page.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/system_page.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr {

ConfigurationPage::ConfigurationPage(Shell& shell, QWidget* parent)
    : Page(shell, parent), tabs_(new QTabWidget) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);
}

void ConfigurationPage::build_pages() {
    // A built System page marks the set as done, so a second call adds nothing.
    if (system_ != nullptr) return;
    system_ = new SystemPage(shell_);
    analog_sensor_ = new AnalogSensorPage(shell_);
    digital_sensor_ = new DigitalSensorPage(shell_);
    fan_ = new FanPage(shell_);
    tec_ = new TecPage(shell_);
    auto_tuning_ = new AutoTuningPage(shell_);
    // Needs both pages to exist, so it comes after all six are created.
    auto_tuning_->set_tec_page(*tec_);
    tabs_->addTab(system_, "       System       ");
    tabs_->addTab(analog_sensor_, "    Analog Temperature Sensor    ");
    tabs_->addTab(digital_sensor_, "    Digital Sensor    ");
    tabs_->addTab(fan_, "         FAN              ");
    tabs_->addTab(tec_, "          TEC            ");
    tabs_->addTab(auto_tuning_, "       Auto Tuning       ");
    // Visits every tab from the last to the first, ending on index 0, the System page.
    for (int i = 5; i >= 0; --i) tabs_->setCurrentIndex(i);
    // The size this page's layout keeps from before it had pages is stale, and
    // the window takes its own size from it.
    tabs_->updateGeometry();
}

}  // namespace kqr
