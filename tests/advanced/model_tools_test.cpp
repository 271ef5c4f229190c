// The modelling dialogs as a person opens them from the main window: what was
// typed, loaded and calculated is there again at the next opening, whichever
// button opened them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "log_writer.h"
#include "sim_rig.h"
#include "utility/pages/maintenance/advanced_page.h"

namespace kqr::test {
namespace {

std::string log_folder() {
    // The folder is created on each call. The trailing slash lets callers append a file name
    // directly.
    const auto dir = std::filesystem::temp_directory_path() / "kqr_model_tools";
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

template <typename T>
T& child(QWidget& parent, const char* name) {
    // Throws instead of returning null, so a missing control fails with its name. Inside
    // while_open the throw becomes ADD_FAILURE.
    T* found = parent.findChild<T*>(name);
    if (found == nullptr) throw std::runtime_error(std::string("no control ") + name);
    return *found;
}

// What a field, label or list shows.
std::string shown(QWidget& parent, const char* name) {
    // Looks for a line edit first, then a label. Anything else must be a combo box, or child
    // throws.
    if (auto* edit = parent.findChild<QLineEdit*>(name)) return edit->text().toStdString();
    if (auto* label = parent.findChild<QLabel*>(name)) return label->text().toStdString();
    return child<QComboBox>(parent, name).currentText().toStdString();
}

// Runs `inside` on the modal dialog that `open` shows, then closes it (with its
// EXIT button where it has one); false when no dialog came up.
bool while_open(const std::function<void()>& open, const std::function<void(QDialog&)>& inside) {
    bool seen = false;
    QTimer timer;  // dies with this call: it never fires into a later test
    timer.setSingleShot(true);
    // open() blocks in the modal dialog's own event loop. That loop fires this zero-delay single
    // shot while the dialog is up.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // When no modal dialog is active, seen stays false and nothing is closed.
        if (dialog == nullptr) return;
        seen = true;
        try {
            inside(*dialog);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Dialogs with an EXIT button are closed through it, so whatever that button does on close
        // also runs.
        if (auto* exit = dialog->findChild<QPushButton*>("exit"))
            exit->click();
        else
            dialog->reject();
    });
    timer.start(0);
    open();
    return seen;
}

struct ModelToolsTest : testing::Test {
    // The rig has one simulated serial port, and the advanced page comes from its main window.
    SimRig rig{{"/dev/sim1"}};
    MainWindow& window = rig.window();
    AdvancedPage& advanced = window.advanced();

    void click_tool(const char* name) { child<QPushButton>(advanced, name).click(); }
};

TEST_F(ModelToolsTest, TecModelKeepsFieldsLogAndResultsBetweenOpenings) {
    // Writes 120 samples, 0.5 s apart, for channel 1 to a CSV that the dialog's browse button will
    // load.
    LogWriter log(log_folder() + "tec_kept.csv", 1, 0x01);
    const auto samples = tec_samples(TecTruth{}, 120, 0.5, 22.5f);
    for (int k = 0; k < 120; ++k) log.line(k * 0.5, {samples[static_cast<std::size_t>(k)]});
    log.write();
    // The queued choice answers the browse button's file dialog.
    rig.ui().choices.push_back(log.path());

    std::string p1;
    auto work = [&](QDialog& d) {
        child<QLineEdit>(d, "plate_weight").setText("12.5");
        child<QPushButton>(d, "browse").click();
        // A search of one delay keeps the fit short.
        child<QLineEdit>(d, "minimum_5").setText("1.05");
        child<QLineEdit>(d, "maximum_5").setText("1.05");
        child<QPushButton>(d, "calculate").click();
        p1 = shown(d, "result_p1");
        child<QLineEdit>(d, "hot_side").setText("31.5");  // typed, never taken
    };
    auto still_there = [&](QDialog& d) {
        EXPECT_EQ(shown(d, "plate_weight"), "12.5");
        EXPECT_EQ(shown(d, "hot_side"), "31.5");
        EXPECT_EQ(shown(d, "log_path"), log.path());
        EXPECT_EQ(shown(d, "minimum_5"), "1.05");
        EXPECT_FALSE(p1.empty());
        EXPECT_EQ(shown(d, "result_p1"), p1);
        // rfind with position 0 is a prefix test, so any time after the words is accepted.
        EXPECT_EQ(shown(d, "status").rfind("Finished task in  ", 0), 0u) << shown(d, "status");
    };
    // Both openings use the same button. The second only reads what the first left behind.
    ASSERT_TRUE(while_open([&] { click_tool("tec_model"); }, work));
    ASSERT_TRUE(while_open([&] { click_tool("tec_model"); }, still_there));
}

TEST_F(ModelToolsTest, SampleModelKeepsChannelAndResultsAlsoFromTheFactoryTools) {
    LogWriter log(log_folder() + "sample_kept.csv", 2, 0x05);
    const auto a = sample_samples(SampleTruth{}, 160, 0.5);
    // The second channel uses other model values, so picking CH3 changes which data is fitted.
    const auto b = sample_samples(SampleTruth{30, 2500, 1000, 45, 1800, 0.3, 0.42}, 160, 0.5);
    for (int i = 0; i < 160; ++i)
        log.line(i * 0.5, {a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)]});
    log.write();
    rig.ui().choices.push_back(log.path());

    std::string result_r2;
    auto work = [&](QDialog& d) {
        child<QPushButton>(d, "browse").click();
        QComboBox& channels = child<QComboBox>(d, "channels");
        // A failed ASSERT returns only from this lambda. The dialog is still closed by while_open.
        ASSERT_EQ(channels.count(), 2);
        channels.setCurrentIndex(1);  // CH3
        // A test-sized search: R2 and R5 held by equal bounds.
        const char* rows[] = {"R1", "R2", "R3", "R4", "R5", "C2"};
        const char* low[] = {"4", "2500", "200", "30", "1800", "0.2"};
        const char* high[] = {"76", "2500", "1400", "90", "1800", "0.8"};
        for (int k = 0; k < 6; ++k) {
            child<QLineEdit>(d, ("minimum_" + std::string(rows[k])).c_str()).setText(low[k]);
            child<QLineEdit>(d, ("maximum_" + std::string(rows[k])).c_str()).setText(high[k]);
        }
        child<QLineEdit>(d, "weight").setText("3.25");
        child<QPushButton>(d, "calculate").click();
        result_r2 = shown(d, "result_R2");
    };
    ASSERT_TRUE(while_open([&] { click_tool("object_model"); }, work));
    // R2's minimum and maximum are both 2500, so the fit can only report that value.
    EXPECT_EQ(result_r2, "R2= 2500.00");

    // The factory tools open the very same dialog.
    child<QLineEdit>(advanced, "password").setText(QString::fromStdString(factory_password()));
    auto still_there = [&](QDialog& d) {
        EXPECT_EQ(d.objectName(), "sample_model_dialog");
        EXPECT_EQ(shown(d, "channels"), "CH3");
        EXPECT_EQ(shown(d, "result_R2"), result_r2);
        EXPECT_EQ(shown(d, "weight"), "3.25");
        EXPECT_EQ(shown(d, "log_path"), log.path());
    };
    bool inner = false;
    // The outer timer fires inside the tools dialog, and from there a second while_open opens the
    // model dialog on top of it.
    auto from_tools = [&](QDialog& tools) {
        inner =
            while_open([&] { child<QPushButton>(tools, "sample_modeling").click(); }, still_there);
    };
    ASSERT_TRUE(
        while_open([&] { child<QPushButton>(advanced, "factory_login").click(); }, from_tools));
    // inner records that the nested dialog actually came up.
    EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace kqr::test
