// The profile image, its register layout, the ".TP" file and the generator tables.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "link/text_helpers.h"
#include "test_folder.h"
#include "utility/operations/operation/temperature_profile.h"
#include "utility/operations/ui_services.h"

namespace kqr {
namespace {

namespace pr = reg::profile;

// Two steps reach the file: step 1 has duration 0, which ends the list, so steps[2] is never
// written. WritesTheDocumentedExample shows the conversion to text: tm 4000 is written as
// 40.000000, ramp 30000 as 30.000000 and duration 20 as 10.000000.
TemperatureProfile demo_profile() {
    TemperatureProfile p;
    p.set_name("demo");
    p.repeat_start = 1;
    p.repeat_end = 1;
    p.repeat_count = 3;
    p.heater_cover = 40;
    p.steps[0] = {4000, 4000, 30000, 20};
    p.steps[1] = {5550, 5550, 2000, 0};
    p.steps[2] = {1234, 1234, 5, 7};  // after the end: ignored by the file
    return p;
}

TEST(ProfileImage, RegisterLayout) {
    TemperatureProfile p = demo_profile();
    p.set_name("ABC");
    p.repeat_end = 2;
    p.steps[26] = {-100, 250, 65535, 60000};
    p.heater_cover = -5;
    // Each register holds 16 bits. The name packs two characters per register, first in the low
    // byte. The repeat register holds end high and start low, so end 2 and start 1 give 0x0201.
    // Negative values go in as two's complement: tm0 -100 reads 0xFF9C and heater cover -5 reads
    // 0xFFFB. Step 26 fills the last slot of every per-step table, and from_registers must give
    // back an equal profile.
    const auto r = p.to_registers();
    EXPECT_EQ(r[pr::kName], 'A' | 'B' << 8);
    EXPECT_EQ(r[pr::kName + 1], 'C');
    EXPECT_EQ(r[pr::kRepeatSteps], 0x0201);
    EXPECT_EQ(r[pr::kRepeatCount], 3);
    EXPECT_EQ(r[pr::kTm0 + 1], 5550);
    EXPECT_EQ(r[pr::kTm0 + 26], 0xFF9C);
    EXPECT_EQ(r[pr::kTm1 + 26], 250);
    EXPECT_EQ(r[pr::kRampRate + 26], 65535);
    EXPECT_EQ(r[pr::kDuration + 26], 60000);
    EXPECT_EQ(r[pr::kHeaterCover], 0xFFFB);
    EXPECT_EQ(TemperatureProfile::from_registers(r), p);
}

TEST(ProfileImage, NameKeepsAtMost29CharactersAndANul) {
    TemperatureProfile p;
    // set_name cuts 40 characters down to 29 so that name[29] stays NUL.
    p.set_name(std::string(40, 'x'));
    EXPECT_EQ(p.name_text(), std::string(29, 'x'));
    EXPECT_EQ(p.name[29], '\0');
    // profile_list_text numbers from 1 and pads the number to two places: index 0 gives "Profile
    // 1 :" and index 15 gives "Profile 16 :".
    EXPECT_EQ(profile_list_text(0, p), "Profile  1 :" + std::string(29, 'x'));
    p.set_name("ab");
    EXPECT_EQ(profile_list_text(15, p), "Profile 16 :ab");
}

TEST(ProfileFile, WritesTheDocumentedExample) {
    // The layout is a name line, then "start,end,count", then heater cover, then one line per step
    // numbered from 1. Every number has six decimals and every line ends in CRLF.
    EXPECT_EQ(profile_file_text(demo_profile()),
              "demo\r\n1,1,3\r\n40\r\n"
              "1,40.000000,40.000000,30.000000,10.000000\r\n"
              "2,55.500000,55.500000,2.000000,0.000000\r\n");
}

TEST(ProfileFile, StepLinesEndAtTheEndStepOrAfter27) {
    TemperatureProfile p;
    // A default profile's step 0 has duration 0, so it is already the last step and one step line
    // follows the three header lines.
    EXPECT_EQ(p.last_step(), 0);
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_EQ(lines(profile_file_text(p)), 3 + 1) << "step 0 of duration 0: one step line";
    // With no zero duration anywhere the list runs to all 27 steps; the 27th line shows duration
    // 10 written as 5.000000.
    for (auto& s : p.steps) s.duration = 10;
    const std::string text = profile_file_text(p);
    EXPECT_EQ(lines(text), 3 + 27);
    EXPECT_NE(text.find("\r\n27,0.000000,0.000000,0.000000,5.000000\r\n"), std::string::npos);
    // A duration over 60000 ends the list just as 0 does, so step 4 becomes the last.
    p.steps[4].duration = 60001;
    EXPECT_EQ(p.last_step(), 4);
}

TEST(ProfileFile, NameCharactersThatCannotStandInAFileName) {
    TemperatureProfile p;
    // '/', ':', '*', '?', '<', '>', '|', '\' and the tab each become '_' while dots stay. The name
    // is placed between "Profile_" and ".TP", after the folder as given with its separator.
    p.set_name("a/b:c");
    EXPECT_EQ(profile_file_path("/tmp/x/", p), "/tmp/x/Profile_a_b_c.TP");
    p.set_name("*?<>|\\..\t");
    EXPECT_EQ(profile_file_path("F/", p), "F/Profile_______.._.TP");
}

TEST(ProfileFile, RoundTripKeepsEveryValue) {
    TemperatureProfile p;
    p.set_name("Round trip 12.33");
    p.repeat_start = 2;
    p.repeat_end = 25;
    p.repeat_count = 65535;
    p.heater_cover = -12;
    // The values span whole ranges: tm1 starts at -32768, and durations run from 1 to 1+2221·26 =
    // 57747. None is 0 and none passes 60000, so all 27 steps reach the file and every unit must
    // come back exactly.
    for (int s = 0; s < 27; ++s)
        p.steps[s] = {
            static_cast<std::int16_t>(1233 - 997 * s), static_cast<std::int16_t>(-32768 + 7 * s),
            static_cast<std::uint16_t>(9 + 2423 * s), static_cast<std::uint16_t>(1 + 2221 * s)};
    TemperatureProfile back;
    // steps[5] is preset so that the equality shows the reader overwrote it.
    back.steps[5] = {1, 1, 1, 1};
    ASSERT_TRUE(parse_profile_file(profile_file_text(p), back).ok);
    EXPECT_EQ(back, p);
}

TEST(ProfileFile, ReaderConversions) {
    struct Case {
        const char* line;
        ProfileStep expected;
    };
    // Decimal truncation: the binary error of a typed value does not cost a unit.
    const Case cases[] = {
        {"1,12.33,12.33,0.0015,10.7", {1233, 1233, 1, 21}},
        {"1,-12.345,40,0.009,0.4", {-1234, 4000, 9, 0}},
        {"1,0.29,-0.29,65.535,30000", {29, -29, 65535, 60000}},
        {"1, 55.5 ,55.5, 2 ,0 ", {5550, 5550, 2000, 0}},
    };
    // Each line is read as step 1 of a file whose step 2 has duration 0 and no trailing newline.
    // "-12.345" gives -1234, truncated toward zero, and ramp "0.0015" gives 1. Duration "10.7"
    // gives 21 and "0.4" gives 0, one file unit being two register units. "30000" gives 60000, and
    // spaces around a field are ignored.
    for (const Case& c : cases) {
        TemperatureProfile p;
        const auto result =
            parse_profile_file(std::string("n\r\n0,0,0\r\n0\r\n") + c.line + "\r\n2,0,0,0,0", p);
        ASSERT_TRUE(result.ok) << c.line << ": " << result.error;
        EXPECT_EQ(p.steps[0], c.expected) << c.line;
    }
}

TEST(ProfileFile, ReaderTakesHeaderAndKeepsLaterSteps) {
    TemperatureProfile p;
    p.steps[3] = {1, 2, 3, 4};
    const std::string name = "A name of thirty characters!!";
    // Lines here end in a bare "\n", and an empty line follows the name; the reader skips it and
    // takes "4,7,12" as repeat start, end and count.
    ASSERT_TRUE(parse_profile_file(name + "\n\n4,7,12\n-3\n1,1,1,1,1\n2,2,2,2,0\n", p).ok);
    // On reading, the 29-character name is cut to 25, fewer than the 29 that set_name keeps.
    EXPECT_EQ(p.name_text(), name.substr(0, 25));
    EXPECT_EQ(p.repeat_start, 4);
    EXPECT_EQ(p.repeat_end, 7);
    EXPECT_EQ(p.repeat_count, 12);
    EXPECT_EQ(p.heater_cover, -3);
    // "2,2,2,2,0" becomes 200, 200, 2000 and 0, and its zero duration ends the list, so steps[3]
    // keeps its preset contents.
    EXPECT_EQ(p.steps[1], (ProfileStep{200, 200, 2000, 0}));
    EXPECT_EQ(p.steps[3], (ProfileStep{1, 2, 3, 4})) << "steps after the end keep their contents";
}

TEST(ProfileFile, EmptyNameRoundTrips) {
    TemperatureProfile p = demo_profile();
    p.set_name("");
    TemperatureProfile back;
    // An empty first line must read as an empty name rather than be skipped, or the header lines
    // would shift and repeat_count would not come back as 3.
    ASSERT_TRUE(parse_profile_file(profile_file_text(p), back).ok);
    EXPECT_EQ(back.name_text(), "");
    EXPECT_EQ(back.repeat_count, 3);
}

TEST(ProfileFile, BadFilesAreRefusedAndLeaveTheImageAlone) {
    const std::string head = "n\r\n1,2,3\r\n40\r\n";
    std::string steps27;
    for (int s = 1; s <= 27; ++s) steps27 += std::to_string(s) + ",1,1,1,1\r\n";
    struct Case {
        std::string text;
        std::string why;
    };
    // "ends before the last step" covers a file with no step lines and one whose last line is not
    // an end step, with or without its newline. A 28th step line is refused even after 27 valid
    // ones.
    const Case cases[] = {
        {"", "empty"},
        {"just a name", "repeat start step"},
        {"n\r\n1,2\r\n40\r\n1,1,1,1,0\r\n", "repeat start step"},
        {"n\r\n1,x,3\r\n40\r\n1,1,1,1,0\r\n", "repeat start step"},
        {"n\r\n1,27,3\r\n40\r\n1,1,1,1,0\r\n", "outside 0..26"},
        {"n\r\n1,2,70000\r\n40\r\n1,1,1,1,0\r\n", "repeat count"},
        {"n\r\n1,2,3\r\nforty\r\n1,1,1,1,0\r\n", "heater cover"},
        {head, "ends before the last step"},
        {head + "1,40,40,1,10\r\n2,50,50,1,10\r\n", "ends before the last step"},
        {head + "1,40,40,1,10\r\n2,50,50,1,10", "ends before the last step"},
        {head + "1,4O,40,1,0\r\n", "expected step number"},
        {head + "1,40,40,1\r\n", "expected step number"},
        {head + "1,nan,40,1,0\r\n", "expected step number"},
        {head + "1,400,40,1,0\r\n", "temperature"},
        {head + "1,40,40,-1,0\r\n", "ramp rate"},
        {head + "1,40,40,1,40000\r\n", "duration"},
        {head + steps27 + "28,1,1,1,0\r\n", "at most 27 steps"},
        {"x,y\r\nTime,T1\r\n0.5,25.1\r\n", "repeat start step"},
        {std::string("\x7f"
                     "ELF\0\0\0",
                     7),
         "NUL"},
    };
    // Each bad text starts from the demo profile and must leave it equal to the demo, so nothing
    // is filled in unless the whole file is accepted; the error must contain the case's phrase.
    for (const Case& c : cases) {
        TemperatureProfile p = demo_profile();
        const auto result = parse_profile_file(c.text, p);
        EXPECT_FALSE(result.ok) << c.text;
        EXPECT_NE(result.error.find(c.why), std::string::npos) << c.text << " -> " << result.error;
        EXPECT_EQ(p, demo_profile()) << c.text;
    }
    TemperatureProfile p;
    // The same 27 lines alone are accepted, because after step 27 the list ends without a zero
    // duration.
    EXPECT_TRUE(parse_profile_file(head + steps27, p).ok) << "27 steps need no end step";
    EXPECT_EQ(p.last_step(), 26);
}

TEST(ProfileFile, SaveAsksBeforeOverwritingAndLoadReadsItBack) {
    test::TestFolder folder;
    ScriptedUi ui;
    TemperatureProfile p = demo_profile();
    p.steps[2] = {};  // the file holds nothing after the end step
    p.set_name("x/y");
    // The '/' of "x/y" becomes '_' in the file name, while the saved message keeps the name as
    // written.
    const std::string path = folder.path() + "Profile_x_y.TP";
    ASSERT_TRUE(save_profile_file(ui, folder.path(), p));
    EXPECT_EQ(ui.message_texts().back(), "Profile:x/y is saved as " + path + ".");
    EXPECT_TRUE(ui.questions.empty());

    TemperatureProfile changed = p;
    changed.repeat_count = 9;
    // ui.answers scripts the reply to the overwrite question; false leaves the existing file as it
    // was.
    ui.answers = {false};
    EXPECT_FALSE(save_profile_file(ui, folder.path(), changed)) << "Cancel keeps the old file";
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0].text,
              path + " always exist. Cancel and change profile_name if don't want overwrite.");
    ui.answers = {true};
    EXPECT_TRUE(save_profile_file(ui, folder.path(), changed));
    // After overwriting, no ".part" file is left beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));

    TemperatureProfile back;
    // ui.choices scripts the path the open dialog returns, and nullopt stands for cancel.
    ui.choices = {path};
    ASSERT_TRUE(load_profile_file(ui, back));
    EXPECT_EQ(back, changed);

    ui.choices = {folder.path() + "missing.TP"};
    EXPECT_FALSE(load_profile_file(ui, back));
    EXPECT_EQ(ui.message_texts().back(), "Can't open " + folder.path() + "missing.TP ?");

    std::ofstream(folder.path() + "bad.TP") << "bad\r\n1,2\r\n";
    ui.choices = {folder.path() + "bad.TP"};
    EXPECT_FALSE(load_profile_file(ui, back));
    EXPECT_NE(ui.message_texts().back().find("is not a valid profile file: line 2"),
              std::string::npos);
    EXPECT_EQ(back, changed);

    ui.choices = {std::nullopt};
    EXPECT_FALSE(load_profile_file(ui, back)) << "cancel";
}

TEST(ProfileFile, UnwritableFolderIsReported) {
    ScriptedUi ui;
    // The folder does not exist, so opening fails and the message names the full file path.
    EXPECT_FALSE(save_profile_file(ui, "/nonexistent-folder-kqr/", demo_profile()));
    EXPECT_EQ(ui.message_texts().back(),
              "Can't open and write  File: /nonexistent-folder-kqr/Profile_demo.TP ");
}

// Generator ----------------------------------------------------------------

TEST(Generator, CorrectsInputs) {
    // correct_generator_inputs turns ramp_down -2 into 2, ramp_up 0.0001 into 0.001 and
    // up_duration 1 into 3, and leaves down_duration 3 as it is.
    GeneratorInputs in;
    in.ramp_down = -2;
    in.ramp_up = 0.0001;
    in.up_duration = 1;
    in.down_duration = 3;
    in.t2 = 41;
    correct_generator_inputs(in);
    EXPECT_EQ(in.ramp_down, 2);
    EXPECT_EQ(in.ramp_up, 0.001);
    EXPECT_EQ(in.up_duration, 3);
    EXPECT_EQ(in.down_duration, 3);
    // Ramp registers count thousandths, so ramp_down 2 becomes 2000 in steps[1]. steps[2]'s
    // duration divides by the corrected ramp_up of 1 and adds 6 for up_duration 3.
    const auto g = generate_test_profile(GeneratorMode::FixedRamp, in, TemperatureProfile{});
    EXPECT_EQ(g.profile.steps[1].ramp, 2000);
    EXPECT_EQ(g.profile.steps[2].duration, (0 + 2000) / 1 + 6) << "ud = 6, ru = 1";
}

TEST(Generator, FixedRampTable) {
    TemperatureProfile base;
    base.set_name("keep");
    base.heater_cover = 77;
    base.steps[20] = {9, 9, 9, 9};
    // The base's name and heater cover are kept, and every step the mode does not list, such as
    // step 20, is cleared.
    const auto g = generate_test_profile(GeneratorMode::FixedRamp, GeneratorInputs{}, base);
    const TemperatureProfile& p = g.profile;
    EXPECT_EQ(p.steps[0], (ProfileStep{4000, 4000, 30000, 20}));
    EXPECT_EQ(p.steps[1], (ProfileStep{4000, 4000, 5000, 84}));
    EXPECT_EQ(p.steps[2], (ProfileStep{10000, 10000, 4500, 87}));
    EXPECT_EQ(p.steps[3], (ProfileStep{4000, 4000, 30000, 0}));
    EXPECT_EQ(p.steps[20], ProfileStep{}) << "unlisted steps are cleared";
    EXPECT_EQ(p.repeat_start, 1);
    EXPECT_EQ(p.repeat_end, 2);
    EXPECT_EQ(p.repeat_count, 100);
    EXPECT_EQ(p.name_text(), "keep");
    EXPECT_EQ(p.heater_cover, 77);
    // Steps 1 and 2 repeat 100 times and count 101 times in the estimate: (101·(84+87) + 20) / 2 =
    // 17291 / 2 = 8645 s, which is 2 h 24 min 5 s.
    EXPECT_EQ(g.estimate_seconds, 8645);
    EXPECT_STREQ(seconds_to_text(g.estimate_seconds), "2 hour 24 min 5 sec");
    EXPECT_EQ(g.too_long_step, -1);
}

TEST(Generator, RampSweepTable) {
    const auto g = generate_test_profile(GeneratorMode::RampSweep, GeneratorInputs{}, {});
    const TemperatureProfile& p = g.profile;
    const long d = 6000, dd = 60, ud = 60;
    EXPECT_EQ(p.repeat_start, 2);
    EXPECT_EQ(p.repeat_end, 25);
    EXPECT_EQ(p.steps[0], (ProfileStep{4000, 4000, 30000, 20}));
    // Step 1 climbs to 10000 at ramp 4000, and its duration is (6000 + 100)·20/4000 + 60 = 30 + 60
    // = 90 with integer division.
    EXPECT_EQ(p.steps[1].duration, (6000 + 100) * 20 / 4000 + ud);
    EXPECT_EQ(p.steps[1].tm0, 10000);
    EXPECT_EQ(p.steps[1].ramp, 4000);
    long sum = 0;
    for (int k = 1; k <= 12; ++k) {
        // Each k gives a pair of steps, down to 4000 and up to 10000, both at r = 1000·k, so k =
        // 12 gives 12000; q = (500k + 120000)/r uses integer division.
        const long r = 1000 * k, q = (500 * k + 20 * d) / r;
        EXPECT_EQ(p.steps[2 * k], (ProfileStep{4000, 4000, static_cast<std::uint16_t>(r),
                                               static_cast<std::uint16_t>(q + dd)}));
        EXPECT_EQ(p.steps[2 * k + 1], (ProfileStep{10000, 10000, static_cast<std::uint16_t>(r),
                                                   static_cast<std::uint16_t>(q + ud)}));
        sum += 2 * q + dd + ud;
    }
    EXPECT_EQ(p.steps[26], (ProfileStep{4000, 4000, 30000, 0}));
    EXPECT_EQ(p.steps[2].duration, 120 + 60) << "k = 1: (500 + 120000) div 1000";
    // As in FixedRamp, the repeated steps 2..25 count 101 times, while step 1 and step 0's 20
    // count once.
    EXPECT_EQ(g.estimate_seconds, (101 * sum + p.steps[1].duration + 20) / 2);
}

TEST(Generator, SixLevelTable) {
    GeneratorInputs in;
    in.t1 = 25;
    in.t2 = 26;
    const auto g = generate_test_profile(GeneratorMode::SixLevels, in, {});
    const TemperatureProfile& p = g.profile;
    EXPECT_EQ(p.steps[0], (ProfileStep{4000, 4000, 30000, 60}));
    // The up levels climb in six steps to t2 = 26.00, and the down levels fall back in five. Step
    // 12 holds t1 = 25.00, and step 13 returns to 40.00 with duration 0, ending the profile.
    const std::int16_t up[] = {2516, 2533, 2550, 2566, 2583, 2600};
    const std::int16_t down[] = {2584, 2568, 2552, 2536, 2520};
    for (int k = 1; k <= 6; ++k)
        EXPECT_EQ(p.steps[k], (ProfileStep{up[k - 1], up[k - 1], 4500, 60}));
    for (int k = 7; k <= 11; ++k)
        EXPECT_EQ(p.steps[k], (ProfileStep{down[k - 7], down[k - 7], 5000, 60}));
    EXPECT_EQ(p.steps[12], (ProfileStep{2500, 2500, 5000, 60}));
    EXPECT_EQ(p.steps[13], (ProfileStep{4000, 4000, 30000, 0}));
    EXPECT_EQ(p.repeat_start, 1);
    EXPECT_EQ(p.repeat_end, 12);
    EXPECT_EQ(g.estimate_seconds, (101 * 660 + 70) / 2);
}

TEST(Generator, StepTooLongForTheDurationRegisterIsFlagged) {
    GeneratorInputs in;
    in.t1 = -50;
    in.t2 = 150;
    in.ramp_down = 0.001;  // 20000 C at 1 mC/s
    // From -50 to 150 at the slowest ramp needs more than a duration register holds, so
    // too_long_step names step 1, the ramp_down step; FixedRampTable shows -1 when no step is too
    // long.
    const auto g = generate_test_profile(GeneratorMode::FixedRamp, in, {});
    EXPECT_EQ(g.too_long_step, 1);
}

}  // namespace
}  // namespace kqr
