// The about page in its wide and narrow arrangements, and the update offer.
#include "page_gallery.h"

#include "ui/i18n.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/style.h"
#include "ui/pages/about_page.h"
#include "ui/popup_material.h"

#include <QCoreApplication>
#include <QPalette>
#include <QVBoxLayout>

namespace {

// The page on the window's backdrop, as the main window shows it.
QWidget* about_page()
{
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.1"));
    auto* host = new QWidget();
    host->setAutoFillBackground(true);
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, brinova::kit::kit_colors().window);
    host->setPalette(palette);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new brinova::AboutPage(host));
    return host;
}

// The offer as the page shows it for a newer release with notes.
void offer_update(QWidget* page)
{
    const QVariantMap values{
        {QStringLiteral("current"), QStringLiteral("2.1.1")},
        {QStringLiteral("latest"), QStringLiteral("2.2.0")},
        {QStringLiteral("notes"), QStringLiteral("- Faster adapter scan\n- Fixed DNS fallback after sleep\n- New English texts")}};
    auto* box = new brinova::kit::MessageBox(brinova::tr(QStringLiteral("about_update_available_title")),
                                             brinova::tr(QStringLiteral("about_update_available_content_browser"), values),
                                             page->findChild<brinova::AboutPage*>());
    box->yesButton->setText(brinova::tr(QStringLiteral("about_update_open_release_page")));
    box->cancelButton->setText(brinova::tr(QStringLiteral("about_update_later")));
    brinova::apply_mica_popup(box);
    box->show();
}

}  // namespace

BRINOVA_GALLERY_SHOT(about_wide, QSize(1120, 820), about_page);
BRINOVA_GALLERY_SHOT(about_narrow, QSize(760, 1000), about_page);
BRINOVA_GALLERY_SHOT_THEN(about_update_offer, QSize(1120, 820), about_page, offer_update);
