// The object model loop with the real programs: kqr_sim on a pseudo-terminal,
// kqr_tool push-log records a step of CH1, kqr_tool fit-sample fits and
// exports it, and the TEC page, over the same pty, imports the file and
// saves it into the controller. A picture of the page shows the imported set.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <QLineEdit>
#include <QProcess>

#include "dialog_rig.h"
#include "sim_program.h"
#include "utility/app/qt_serial_port.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr::test {
namespace {

namespace fs = std::filesystem;

double result(const std::string& out, const std::string& name) {
    const std::size_t at = ("\n" + out).find("\n" + name + ": ");
    return at == std::string::npos ? -1 : std::stod(out.substr(at + name.size() + 2));
}

// A link over the simulator's pty, node 1.
struct PtyLink {
    QtSerialPort port;
    SystemClock clock;
    Link link{port, clock};
    explicit PtyLink(const std::string& device) {
        if (port.open(device)) link.set_active_node(1);
    }
    ~PtyLink() { port.close(); }
    float read_float(std::uint8_t segment, std::uint8_t offset) {
        std::uint16_t r[2] = {};
        float value = -1;
        if (link.modbus_read(1, segment, offset, 2, r) != 0) std::memcpy(&value, r, sizeof value);
        return value;
    }
};

TEST(ObjectModelLoopOverPty, PushLogFitExportAndTecPageImport) {
    SimProgram sim({"--quiet", "--node", "1", "--speed", "20"});
    ASSERT_FALSE(sim.path().empty());
    const fs::path dir = fs::temp_directory_path() / "kqr_models_loop_pty";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const QString port = QString::fromStdString(sim.path());
    {
        // CH1 from 25 C to 45 C: the object follows the plate through R1 and the inner node.
        PtyLink pty(sim.path());
        ASSERT_TRUE(pty.port.is_open());
        float target = 45;
        std::uint16_t r[2];
        std::memcpy(r, &target, sizeof r);
        namespace ch = reg::channel;
        pty.link.modbus_write_multiple_reg(1, reg::kSegChannel, ch::kTemperatureSetPoint, 2, r);
        ASSERT_NE(pty.link.modbus_write_single_reg(1, reg::kSegChannel, ch::kMode,
                                                   reg::mode::kConstantTemperature),
                  0);
    }

    // 12 s on the wall clock are 240 s of the controller's.
    const std::string log = (dir / "push.CSV").string();
    ToolProcess r = run_tool_program({"--port", port, "push-log", "--items", "ch1", "--interval",
                                      "1", "--seconds", "12", "--out", QString::fromStdString(log)},
                                     120000);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_GT(result(r.out, "lines"), 150) << r.out;

    const std::string model = (dir / "Object model CH1.CSV").string();
    r = run_tool_program({"fit-sample", QString::fromStdString(log), "--channel", "CH1", "--export",
                          QString::fromStdString(model)},
                         120000);
    ASSERT_EQ(r.code, 0) << r.err;
    const double r1 = result(r.out, "r1"), c2 = result(r.out, "c2");
    std::printf("fit-sample:\n%s", r.out.c_str());
    ASSERT_TRUE(fs::exists(model));

    // The TEC page on the pty: load CH1, import the file, save it into the controller.
    PtyLink pty(sim.path());
    ASSERT_TRUE(pty.port.is_open());
    ScriptedUi ui;
    TestShell shell(pty.link, ui, dir.string() + "/");
    TecPage page(shell);
    TecActions& tec = page.actions();
    ASSERT_TRUE(tec.load());
    ui.choices.push_back(model);
    tec.import_object_model();
    EXPECT_EQ(ui.messages.back().text, "All setting load from File: " + model + " ");
    ASSERT_TRUE(tec.save());
    EXPECT_EQ(ui.messages.back().text, "New settings are stored to EEPROM.");
    // The tool prints the fit in full; the file and so the controller carry three decimals.
    EXPECT_NEAR(pty.read_float(reg::kSegChannel, reg::channel::kModelR1), r1, 0.0006);
    EXPECT_NEAR(pty.read_float(reg::kSegChannel, reg::channel::kModelC2), c2, 0.0006);

    tec.values.control_target = 1;  // the model's controls show with "2-Object (thermal model)"
    page.show_values();
    EXPECT_NEAR(page.findChild<QLineEdit*>("tec_r1")->text().toDouble(), r1, 0.0006);
    picture(page, "tec_page_imported_over_pty.png");
}

}  // namespace
}  // namespace kqr::test
