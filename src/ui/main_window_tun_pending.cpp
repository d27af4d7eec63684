// TUN mode is built by its own work, which replaces this file. Until then a
// start in TUN mode is refused with a message and nothing of TUN mode can run.
#include "ui/main_window.h"

#include "ui/i18n.h"
#include "ui/pages/home_page.h"

namespace brinova {

void MainWindow::_start_tun_mode()
{
    show_error(brinova::tr(QStringLiteral("tun_mode_unavailable")));
    home_page->set_engine_state(false);
    _finish_engine_transition();
}

void MainWindow::_stop_tun_mode()
{
    ++_tun_health_generation;
    _tun_starting = false;
    _tun_active = false;
    _tun_kernel_ready = false;
    _exit_boosting_ui();
    _finish_engine_transition();
}

void MainWindow::_teardown_pool()
{
    // No pool is ever started without TUN mode's own work.
}

void MainWindow::_emergency_tun_sweep()
{
    // No capture program is ever started without TUN mode's own work.
}

}  // namespace brinova
