#pragma once

// Base of the pages of the main window: a frame that knows the shell. Each
// page adds its values, its operations and the widgets that show them; the
// loader runs after Connect (and when the active node changes).

#include <QWidget>

namespace kqr {

class Shell;

class Page : public QWidget {
  public:
    explicit Page(Shell& shell, QWidget* parent = nullptr) : QWidget(parent), shell_(shell) {}

    // Reads the page's values from the controller and shows them.
    virtual void load() {}

  protected:
    Shell& shell_;
};

}  // namespace kqr
