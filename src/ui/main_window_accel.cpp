// The window's view of acceleration: the user's intent goes to the controller,
// and every control that acceleration locks is set from its state in
// _update_controls().
#include "ui/main_window.h"

#include "app/settings.h"
#include "ui/i18n.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/pages/blocked_domains_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/scan_worker.h"

#include <QSignalBlocker>

namespace brinova {

void MainWindow::on_engine_toggled(bool checked)
{
    _controller->on_engine_toggled(checked);
}

void MainWindow::on_mode_changed(const QString& mode)
{
    _controller->on_mode_changed(mode);
}

AccelerationController::Selection MainWindow::acceleration_selection() const
{
    AccelerationController::Selection selection;
    selection.adapters = get_selected_adapters();
    selection.use_weighted = home_page->is_weighted_scheduler();
    selection.weights = home_page->get_schedule_weights();
    return selection;
}

void MainWindow::_update_controls()
{
    using State = AccelerationController::State;
    const State state = _controller->state();
    const bool idle = state == State::idle;
    const bool busy = _controller->transition_open();
    const bool shown = _controller->engine_shown();

    // Every way back to idle clears the live figures once.
    const bool run_ended = idle && home_page->engine_running();

    // The engine display: running look, ports, the busy ring and phase text.
    home_page->set_mode(_controller->run_mode());
    home_page->set_engine_state(shown, _settings->socks_port(), _settings->http_port());
    if (state == State::tun_starting || state == State::proxy_starting) {
        // The switch keeps the start the user asked for while the engine comes up.
        const QSignalBlocker block(home_page->engine_switch);
        home_page->engine_switch->setChecked(true);
    }
    home_page->set_engine_busy(busy);
    if (busy && !_controller->startup_status().isEmpty())
        home_page->set_engine_startup_status(_controller->startup_status());

    // What a run uses is fixed from the toggle until everything has stopped.
    const bool editable = idle && !busy;
    home_page->set_controls_enabled(editable);
    const bool scanning = _scan_running;
    home_page->refresh_btn->setEnabled(editable && !scanning);
    // Rules may change while TUN runs (they apply at the next start); never
    // while a start is under way or system-proxy mode runs.
    routing_page->set_controls_enabled(idle || state == State::tun_running);
    settings_page->set_controls_enabled(idle);
    tools_page->set_controls_enabled(idle);
    tools_page->refresh_btn->setEnabled(idle && !scanning);
    if (blocked_page)
        blocked_page->set_controls_enabled(idle);

    if (run_ended)
        home_page->reset_telemetry();
}

bool MainWindow::_blocked_domains_editable() const
{
    return _controller->state() == AccelerationController::State::idle;
}

void MainWindow::_show_admin_required(bool offer_proxy_mode)
{
    // However the box is closed, nothing waits for it.
    auto* box = new kit::MessageBox(brinova::tr(QStringLiteral("tun_need_admin_title")),
                                    brinova::tr(QStringLiteral("tun_need_admin_content")), this);
    if (offer_proxy_mode)
        box->yesButton->setText(brinova::tr(QStringLiteral("mode_proxy")));
    box->cancelButton->hide();
    box->setAttribute(Qt::WA_DeleteOnClose);
    _apply_popup_material(box);
    box->open();
}

void MainWindow::append_log(const QString& message, bool force)
{
    _controller->append_log(message, force);
}

void MainWindow::shutdown_backend_workers()
{
    _controller->shutdown_backend_workers();
}

void MainWindow::finish_shutdown_before_exit()
{
    _controller->finish_shutdown_before_exit();
}

}  // namespace brinova
