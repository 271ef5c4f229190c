#pragma once

#include <functional>
#include <utility>

namespace kqr::models {

// The fits' window on the world: the yield step between pieces of work (the
// dialog pumps its window messages there, the tool does nothing) and progress.
class FitObserver {
  public:
    virtual ~FitObserver() = default;
    // False stops the fit at the next point where it may stop.
    virtual bool keep_going() { return true; }
    // Share of the whole fit done, 0..1.
    virtual void progress(double /*fraction*/) {}
};

// An observer that only reports progress (the headless tool's).
class ProgressFitObserver : public FitObserver {
  public:
    explicit ProgressFitObserver(std::function<void(double)> report) : report_(std::move(report)) {}
    void progress(double fraction) override { report_(fraction); }

  private:
    std::function<void(double)> report_;
};

// The specified sequential search, or the parallel engine with the same result.
enum class FitMethod { Reference, Engine };

}  // namespace kqr::models
