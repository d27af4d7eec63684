/*
 * Builds the window around a blocked-domain page and reports its closing. The caller constructs
 * it, calls host_page once for the content and may switch the material at any later time.
 */
#include "ui/blocked_domains_window.h"

#include "ui/i18n.h"
#include "ui/kit/title_bar.h"
#include "ui/pages/blocked_domains_page.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace brinova {

BlockedDomainsWindow::BlockedDomainsWindow(std::function<void()> on_closed, bool mica_enabled)
    : kit::FluentWidget(nullptr), _on_closed(std::move(on_closed))
{
    setAttribute(Qt::WA_DeleteOnClose);
    set_material_enabled(mica_enabled);
}

BlockedDomainsPage* BlockedDomainsWindow::host_page(bool controls_enabled)
{
    setWindowTitle(brinova::tr(QStringLiteral("blocked_title")));
    setMinimumSize(680, 480);
    resize(780, 580);
    auto* layout = new QVBoxLayout(this);
    // The title bar is not part of this layout, so the top margin keeps the page from sliding
    // under it.
    layout->setContentsMargins(0, titleBar->height(), 0, 0);
    layout->setSpacing(0);
    auto* page = new BlockedDomainsPage(this);
    page->set_controls_enabled(controls_enabled);
    layout->addWidget(page);
    return page;
}

void BlockedDomainsWindow::set_material_enabled(bool enabled)
{
    try {
        setMicaEffectEnabled(enabled);
    } catch (const std::exception&) {
    }
}

void BlockedDomainsWindow::closeEvent(QCloseEvent* event)
{
    // The base class goes first because it may refuse the close; the callback then runs while the
    // window still exists, since Qt defers the deletion.
    kit::FluentWidget::closeEvent(event);
    if (event->isAccepted() && _on_closed) {
        // Called once: a second close event of the same window changes nothing.
        auto callback = std::exchange(_on_closed, {});
        callback();
    }
}

}  // namespace brinova
