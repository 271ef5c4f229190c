#include "utility/pages/window_pump.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace kqr {

namespace {

// Watches for close and quit requests while a pump is dispatching. Such a
// request is refused for now and re-posted, so it takes effect once the long
// loop is over and the main loop dispatches it again.
class StopRequestFilter : public QObject {
  public:
    bool pumping = false;
    bool stop_seen = false;

  protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (!pumping) return false;
        if (event->type() == QEvent::Close) {
            auto* widget = qobject_cast<QWidget*>(target);
            if (widget == nullptr || !widget->isWindow()) return false;
            stop_seen = true;
            QPointer<QWidget> later(widget);
            QTimer::singleShot(10, qApp, [later] {
                if (later) later->close();
            });
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::Quit && target == qApp) {
            stop_seen = true;
            QTimer::singleShot(10, qApp, &QCoreApplication::quit);
            return true;
        }
        return false;
    }
};

StopRequestFilter* filter() {
    static StopRequestFilter* instance = [] {
        auto* f = new StopRequestFilter;
        f->setParent(qApp);
        qApp->installEventFilter(f);
        return f;
    }();
    return instance;
}

}  // namespace

int pump_window_messages() {
    if (qApp == nullptr) return 0;
    StopRequestFilter* f = filter();
    if (f->pumping) return 0;  // a nested pump only waits for the outer one
    f->pumping = true;
    f->stop_seen = false;
    // A few milliseconds of dispatch keep the window alive without letting a
    // long loop be starved by a busy queue.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    f->pumping = false;
    return f->stop_seen ? 1 : 0;
}

}  // namespace kqr
