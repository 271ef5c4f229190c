#pragma once

// Base of the pages of the main window: a frame that knows the shell. Every
// page is its values (a plain struct), its operations (a class acting on the
// values, the link and the UI services) and its widgets, which only copy values
// to and from the controls. The loader runs after Connect (and when the active
// node changes).

#include <QComboBox>
#include <QWidget>
#include <utility>

namespace kqr {

class Shell;

class Page : public QWidget {
  public:
    explicit Page(Shell& shell, QWidget* parent = nullptr) : QWidget(parent), shell_(shell) {}

    // Reads the page's values from the controller and shows them.
    virtual void load() {}

    // Controls to values with the standard field checks; false when a field
    // was refused (it then has the focus and its message was shown).
    virtual bool take_values() = 0;
    // Values to controls.
    virtual void show_values() = 0;

  protected:
    // What every button does: take the values, run the operation, show the
    // values again. Nothing runs when a field was refused.
    template <typename Operation>
    void act(Operation&& operation) {
        if (!take_values()) return;
        std::forward<Operation>(operation)();
        show_values();
    }

    // A list whose choice is taken into `choice` before its operation runs.
    template <typename Operation>
    void on_choice(QComboBox* list, int& choice, Operation operation) {
        connect(list, &QComboBox::activated, this, [this, &choice, operation](int index) {
            act([&choice, &operation, index] {
                choice = index;
                operation();
            });
        });
    }

    Shell& shell_;
};

}  // namespace kqr
