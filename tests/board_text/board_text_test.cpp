// Board texts with letters outside ASCII: the field check counts the bytes the
// controller keeps, and a text saved from the operations is cut before a
// character, never inside one.

#include <gtest/gtest.h>

#include <QString>

#include "advanced_fixture.h"
#include "utility/pages/fields.h"

namespace kqr::test {
namespace {

// Whole UTF-8 exactly when Qt reads it back to the same bytes.
bool whole_utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toStdString() == text;
}

TEST(BoardText, TheFieldCheckCountsTheBytesTheControllerKeeps) {
    struct Case {
        std::string text;
        bool fits;
    } cases[] = {
        {"2612-A1", true},                   // seven ASCII letters
        {"2612-A12", false},                 // eight
        {"2612-\xC3\xA9", true},             // six letters, seven bytes
        {"2612-A\xC3\xA9", false},           // seven letters, eight bytes
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // two letters, six bytes
    };
    for (const Case& c : cases) EXPECT_EQ(text_field_error(c.text, 7).empty(), c.fits) << c.text;
}

TEST(BoardText, TheFieldCheckCountsLettersAsTheFieldDoesBeforeBytes) {
    const std::string letters = "Enter no more than 7 characters.";
    const std::string bytes =
        "Enter no more than 7 characters; a letter outside ASCII counts as two or more.";
    const std::string smile = "\xF0\x9F\x98\x80";  // beyond 16 bits: two units of a line edit
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"2612-A1", ""},
        {"2612-A\xC3\xA9", bytes},                // seven letters
        {smile + smile + smile + "A", bytes},     // seven units
        {smile + smile + smile + "AB", letters},  // eight units
        {std::string(8, '\xFF'), letters},        // eight stray bytes, one letter each
    };
    for (const Case& c : cases) EXPECT_EQ(text_field_error(c.text, 7), c.message) << c.text;
}

TEST(BoardText, ASavedTextReloadsAsWholeCharacters) {
    struct Case {
        std::string date_code;
        std::string reloaded;
    } cases[] = {
        {"2612-A\xC3\xA9", "2612-A"},                      // the cut falls inside the é
        {"26\xE6\x97\xA5\xE6\x9C\xAC", "26\xE6\x97\xA5"},  // inside the second letter
        {"2612-\xC3\xA9", "2612-\xC3\xA9"},                // fits whole
        {"2612-A1", "2612-A1"},
    };
    for (const Case& c : cases) {
        SimController sim;
        RecordingHost host{sim.link};
        FactoryToolsActions tools{sim.link, sim.ui, sim.clock, host};
        ASSERT_TRUE(tools.load_board());
        tools.values.board.date_code = c.date_code;
        tools.save_board();
        ASSERT_TRUE(tools.load_board());
        EXPECT_EQ(tools.values.board.date_code, c.reloaded) << c.date_code;
        EXPECT_TRUE(whole_utf8(tools.values.board.date_code)) << c.date_code;
        EXPECT_EQ(tools.values.board.name, "KQR-6CH TEC Controller");  // its neighbour kept
    }
}

}  // namespace
}  // namespace kqr::test
