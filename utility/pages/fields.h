#pragma once

#include <string>
#include "utility/operations/fields.h"

class QLineEdit;

namespace kqr {

class UiServices;

// Takes field texts into values; the first refused field gets the focus and
// the one message, later fields are left alone.
class FieldReader {
  public:
    explicit FieldReader(UiServices& ui) : ui_(ui) {}
    void number(QLineEdit& field, double& value);
    void number(QLineEdit& field, double& value, double min, double max);
    void integer(QLineEdit& field, int& value, int min, int max);
    void text(QLineEdit& field, std::string& value, int max_characters);
    bool ok() const { return ok_; }

  private:
    void check(QLineEdit& field, const std::string& error);
    UiServices& ui_;
    bool ok_ = true;
};

}  // namespace kqr
