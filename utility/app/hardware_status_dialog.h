#pragma once

// The "Hardware  status" dialog: the fault words of the two TEC gate-driver
// chips and the system status word as items that are greyed when their bit is
// 0, with Update Status and Clear Error.

#include <array>
#include <cstdint>
#include <vector>

#include <QDialog>

class QLabel;
class QLineEdit;

namespace kqr {

class Shell;

struct DriverStatusValues {
    // A, B: channels 1-3 (U50); C, D: channels 4-6 (U80).
    std::array<std::uint16_t, 4> driver_words{};
    std::uint16_t system_status = 0;
};

class HardwareStatusDialog : public QDialog {
  public:
    static constexpr int kDriverBits = 11;
    static constexpr int kPowerInputBit = 13;

    // Item captions, bit 0 first; an empty caption is a bit that has no item.
    static const std::array<std::array<const char*, kDriverBits>, 4>& driver_items();
    static const std::array<const char*, 16>& system_items();

    explicit HardwareStatusDialog(Shell& shell, QWidget* parent = nullptr);

    void update_status();
    void clear_error();
    // Shows the given words as if they had been read.
    void show_values(const DriverStatusValues& values);

    const DriverStatusValues& values() const { return values_; }
    QLabel* driver_item(int word, int bit) const { return driver_labels_[word][bit]; }
    QLabel* system_item(int bit) const { return system_labels_[bit]; }
    QLabel* power_warning() const { return power_warning_; }

  private:
    void show_fields();

    Shell& shell_;
    DriverStatusValues values_;
    std::array<QLineEdit*, 4> word_fields_{};
    std::array<std::array<QLabel*, kDriverBits>, 4> driver_labels_{};
    std::array<QLabel*, 16> system_labels_{};
    QLabel* power_warning_ = nullptr;
};

}  // namespace kqr
