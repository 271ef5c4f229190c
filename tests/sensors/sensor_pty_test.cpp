// The real path: kqr_tool sensor moves a type through a pseudo-terminal to the
// kqr_sim program, as a bench script would run it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim_program.h"
#include "utility/models/sensor_math.h"

namespace kqr {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode and parses it with read_sensor_file. A file that does not
// parse is only a non-fatal failure naming the path, and the zero-initialised parameters are still
// returned, so the comparison in the test still runs.
SensorParameters file_parameters(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    SensorParameters p{};
    EXPECT_TRUE(read_sensor_file(bytes, p)) << path;
    return p;
}

// Exports type 7 to a file, imports that file into type 15, then exports type 15 again with
// --json. Each step is a separate tool process talking to the simulator through its
// pseudo-terminal, and the two files are compared at the end.
TEST(SensorPty, ExportImportAndExportAgainThroughThePort) {
    SimProgram sim;
    // An empty path means the simulator has no terminal to offer, and every step below needs one.
    ASSERT_FALSE(sim.path().empty());
    // The process id in the folder name keeps two runs at once from sharing files.
    const fs::path folder =
        fs::temp_directory_path() /
        ("kqr_sensor_pty_" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(folder);
    const QString port = QString::fromStdString(sim.path());
    const fs::path first = folder / "YSI 44004.SEN", second = folder / "copy.SEN";
    // Leftovers from an earlier run are removed first, because export refuses an existing file
    // unless --yes is given.
    fs::remove(first);
    fs::remove(second);

    const ToolProcess out = run_tool_program(
        {"--port", port, "sensor", "export", "7", QString::fromStdString(first.string())});
    ASSERT_EQ(out.code, 0) << out.err;
    const ToolProcess in = run_tool_program(
        {"--port", port, "sensor", "import", QString::fromStdString(first.string()), "15"});
    ASSERT_EQ(in.code, 0) << in.err;
    EXPECT_NE(in.out.find("name: YSI 44004"), std::string::npos) << in.out;
    const ToolProcess again = run_tool_program({"--port", port, "--json", "sensor", "export", "15",
                                                QString::fromStdString(second.string())});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("\"name\":\"YSI 44004\""), std::string::npos) << again.out;

    const SensorParameters a = file_parameters(first), b = file_parameters(second);
    EXPECT_EQ(b[0], kMethodNtc);
    // The tolerance is relative. For an R3 of 30000 ohm it allows ±0.3.
    EXPECT_NEAR(b[1], a[1], a[1] * 1e-5) << "R3, the controller's conversion of 0 C";
    // The two parameter sets are compared by the temperature each gives at five resistances, to
    // within 0.01 °C. This checks the curve itself rather than every stored coefficient.
    for (double ohm : {60000.0, 7000.0, 2252.0, 400.0, 120.0})
        EXPECT_NEAR(type_temperature(b, ohm), type_temperature(a, ohm), 0.01) << ohm;
    // This line is reached only if no ASSERT above returned early, so a failed run leaves the
    // folder behind.
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kqr

// The QCoreApplication exists before any test starts and lasts for the whole run, for the Qt calls
// the tests make.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
