// The program as built, with a hand that closes its main window once it is
// shown: the start-up sequence, the window and the way out are the program's
// own (run_program). The tests start it as they start Brinova.
#include "ui/main_window.h"
#include "ui/startup.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace {

// Runs when the program creates its application; the window comes later.
void close_the_window_once_shown()
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<brinova::MainWindow*>(widget) && widget->isVisible()) {
                poll->stop();
                widget->close();
                return;
            }
        }
    });
    poll->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(close_the_window_once_shown)

int main(int argc, char** argv)
{
    return brinova::run_program(argc, argv);
}
