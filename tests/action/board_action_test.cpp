// The factory tools' board information and the ADC coefficient dialog, which
// share segment 31, under a hurried user: the dialog opened while a request
// goes unanswered, board texts edited (some too long), loads and saves with a
// dropped request, and the coefficient dialog storing coefficients between
// them. After every save each register that changed holds what the board
// fields show; nothing is written from a record that was never read.

#include <memory>

#include "action_rig.h"
#include "advanced_fixture.h"
#include "utility/pages/maintenance/factory_tools_dialog.h"
#include "utility/pages/models/tcoef_dialog.h"

namespace kqr::test {
namespace {

namespace board = reg::board;

// With 2000 steps, run_hurried_user requires more than 20 saves that wrote and more than 20
// requests that went unanswered.
constexpr int kSteps = 2000;
constexpr std::initializer_list<std::uint32_t> kSeeds = {1, 2, 3};
constexpr int kSeg = reg::kSegBoard;

struct TextField {
    const char* name;
    int offset;
    // 31 characters need 16 registers (32 bytes, with one byte for the terminator); 7 need 4.
    int characters;  // at most
};
constexpr TextField kTexts[] = {{"board_name", board::kName, 31},
                                {"board_serial", board::kSerial, 31},
                                {"date_code", board::kDateCode, 7}};

std::vector<Span> board_registers() {
    return {{kSeg, 0, reg::kBoardRegisters}};
}

class BoardUser {
  public:
    // rig is declared first because host and coefficients are built from its link and shell.
    explicit BoardUser(std::uint32_t seed)
        : rig(seed), host(rig.sim.link), coefficients(rig.shell) {
        // A board record whose every register says where it is.
        for (int r = 0; r < reg::kBoardRegisters; ++r)
            rig.set(kSeg, r, static_cast<std::uint16_t>(0x3100 + r));
        set_text(board::kName, "KQR-6CH", 16);
        set_text(board::kSerial, "SN0001", 16);
        set_text(board::kDateCode, "2026w1", 4);
        rig.set(kSeg, board::kVersion, 3);
        // The low six bits mark installed channels, and the bits above are set so that a save must
        // keep them (see the 0xFFC0 mask).
        rig.set(kSeg, board::kInstalledChannels, 0xA03F);
        open();
    }

    std::string step(int n) {
        // Out of 12 picks: 3 edit, 1 tick, 1 load, 3 save, 1 open and 3 store coefficients
        // (9..11).
        const int action = rig.pick(12);
        if (action < 3) return edit();
        if (action < 4) return tick();
        if (action < 5) return load();
        if (action < 8) return save(n);
        if (action < 9) return open();
        return store_coefficients(n);
    }

    ActionRig rig;
    RecordingHost host;
    TcoefDialog coefficients;
    std::unique_ptr<FactoryToolsDialog> tools;

  private:
    void set_text(int offset, const std::string& text, int registers) {
        std::string bytes = text;
        bytes.resize(static_cast<std::size_t>(2 * registers), '\0');
        for (int r = 0; r < registers; ++r)
            rig.set(kSeg, offset + r,
                    static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * r]) |
                                               static_cast<unsigned char>(bytes[2 * r + 1]) << 8));
    }

    // The dialog opens with a load of the board record, perhaps unanswered.
    std::string open() {
        rig.note("open Factory Tools");
        tools.reset();
        if (rig.chance(0.5)) rig.lose_one_of_next(2);
        tools = std::make_unique<FactoryToolsDialog>(rig.shell, host);
        // Disarming clears a fault that the load did not use up, so it cannot hit a later action.
        rig.disarm();
        // Each new dialog starts from its own load: if that load failed, earlier loads no longer
        // count.
        loaded_ = shows_controller();
        return "";
    }

    std::string edit() {
        const TextField& f = kTexts[rig.pick(3)];
        const bool too_long = rig.chance(0.2);
        // An overlong text exceeds the limit by 1 to 4 characters; otherwise the length runs from
        // 0 up to the limit.
        const int length = too_long ? f.characters + 1 + rig.pick(4) : rig.pick(f.characters + 1);
        QString text;
        for (int i = 0; i < length; ++i) text += QChar('A' + rig.pick(26));
        rig.note(std::string("type ") + f.name + " = \"" + text.toStdString() + "\"");
        control<QLineEdit>(*tools, f.name).setText(text);
        if (rig.chance(0.3)) {
            // "v2" is not a number, so the expected register value becomes toInt's 0.
            const QString version = rig.chance(0.2) ? "v2" : QString::number(rig.pick(20));
            rig.note("type board_version = \"" + version.toStdString() + "\"");
            control<QLineEdit>(*tools, "board_version").setText(version);
        }
        return "";
    }

    std::string tick() {
        const std::string name = "installed_" + std::to_string(1 + rig.pick(reg::kChannels));
        rig.note("click " + name);
        control<QCheckBox>(*tools, name.c_str()).click();
        return "";
    }

    std::string load() {
        rig.note("click Load board Info");
        if (rig.chance(0.5)) rig.lose_one_of_next(2);
        control<QPushButton>(*tools, "load_board").click();
        rig.disarm();
        loaded_ = loaded_ || shows_controller();
        return "";
    }

    std::string text_of(int offset, int characters) {
        std::string text;
        for (int i = 0; i < characters; ++i) {
            const std::uint16_t w = rig.reg(kSeg, offset + i / 2);
            // Byte order is low byte first, so "KQR-6CH" stores 'K' in the low byte of the first
            // register and 'Q' in its high byte. Reading stops at the first zero byte.
            const char c = static_cast<char>(i % 2 == 0 ? w & 0xFF : w >> 8);
            if (c == '\0') break;
            text += c;
        }
        return text;
    }

    bool shows_controller() {
        for (const TextField& f : kTexts)
            if (control<QLineEdit>(*tools, f.name).text().toStdString() !=
                text_of(f.offset, f.characters))
                return false;
        return control<QLineEdit>(*tools, "board_version").text().toInt() ==
               rig.reg(kSeg, board::kVersion);
    }

    // Each register of the board record as the fields show it over what it held.
    Shown shown_registers(const Registers& before) {
        Shown shown;
        for (const TextField& f : kTexts) {
            const std::string text = control<QLineEdit>(*tools, f.name).text().toStdString();
            std::vector<unsigned char> bytes;
            // This spans characters / 2 + 1 registers, the same counts that set_text used.
            for (int r = 0; r <= f.characters / 2; ++r) {
                const std::uint16_t w = before.at(address(kSeg, f.offset + r));
                bytes.push_back(w & 0xFF);
                bytes.push_back(w >> 8);
            }
            // Example with a 3-character text: bytes 0..2 take the text, byte 3 becomes zero, and
            // the rest keep their old values. A text as long as the record fills every byte and
            // has no terminator.
            for (std::size_t i = 0; i <= text.size() && i < bytes.size(); ++i)
                bytes[i] = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
            for (int r = 0; r <= f.characters / 2; ++r)
                shown[address(kSeg, f.offset + r)] =
                    static_cast<std::uint16_t>(bytes[2 * r] | bytes[2 * r + 1] << 8);
        }
        shown[address(kSeg, board::kVersion)] =
            static_cast<std::uint16_t>(control<QLineEdit>(*tools, "board_version").text().toInt());
        auto installed = static_cast<std::uint16_t>(
            before.at(address(kSeg, board::kInstalledChannels)) & 0xFFC0);
        for (int c = 0; c < reg::kChannels; ++c)
            if (control<QCheckBox>(*tools, ("installed_" + std::to_string(c + 1)).c_str())
                    .isChecked())
                installed = static_cast<std::uint16_t>(installed | 1u << c);
        shown[address(kSeg, board::kInstalledChannels)] = installed;
        return shown;
    }

    std::string save(int n) {
        rig.note(std::string("click Save board Info") + (loaded_ ? "" : " (never loaded)"));
        const Registers before = rig.snapshot(board_registers());
        Shown shown;
        // A record that was never loaded leaves shown empty, so any register the save changes
        // breaks the invariant.
        if (loaded_) shown = shown_registers(before);
        if (rig.chance(0.2)) rig.lose_one_of_next(4);
        control<QPushButton>(*tools, "save_board").click();
        rig.disarm();
        return unshown_writes(
            rig, n, loaded_ ? "Save board Info" : "Save board Info of a record never read", before,
            rig.snapshot(board_registers()), shown);
    }

    // The coefficient dialog stores its default coefficients for some inputs.
    std::string store_coefficients(int n) {
        rig.note("coefficient dialog: store defaults");
        control<QPushButton>(coefficients, "load_default").click();
        Shown shown;
        // These are the values each channel's load_default is expected to produce; each
        // coefficient takes two registers, low word first.
        const float defaults[] = {0.000012f, 0.00001f, 0.000012f, 0.00001f,
                                  0.00001f,  0.00001f, 0.00001f,  0.000011f};
        for (int c = 0; c < 8; ++c) {
            const bool on = rig.chance(0.5);
            control<QCheckBox>(coefficients, ("channel_A" + std::to_string(c + 1)).c_str())
                .setChecked(on);
            const int a = address(kSeg, board::kAdcTempCoefficients + 2 * c);
            if (on) shown[a] = low_word(defaults[c]), shown[a + 1] = high_word(defaults[c]);
        }
        // The snapshot is taken after the boxes are set, so only the save's writes are compared.
        const Registers before = rig.snapshot(board_registers());
        control<QPushButton>(coefficients, "save").click();
        return unshown_writes(rig, n, "the coefficient dialog", before,
                              rig.snapshot(board_registers()), shown);
    }

    bool loaded_ = false;
};

TEST(HurriedUser, FactoryBoardInformationAndAdcCoefficients) {
    // The fixed seeds make each failing run repeatable from the reported seed and trail.
    run_hurried_user<BoardUser>(kSeeds, kSteps);
}

}  // namespace
}  // namespace kqr::test
