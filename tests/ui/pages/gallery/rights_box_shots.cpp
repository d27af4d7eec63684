// The boxes of a start without administrator rights (shown before any window).
#include "page_gallery.h"

#include "ui/i18n.h"
#include "ui/interface_language.h"
#include "ui/rights_box.h"

#include <QMessageBox>

namespace {

QWidget* box_of(brinova::RightsBox kind)
{
    // Qt's own words on the buttons follow the interface language, as at start-up.
    brinova::apply_interface_language(brinova::get_language());
    QMessageBox* box = brinova::make_rights_box(kind).release();
    box->adjustSize();
    return box;
}

}  // namespace

BRINOVA_GALLERY_SHOT(rights_box_source_run, QSize(560, 220), [] { return box_of(brinova::RightsBox::source_run); });
BRINOVA_GALLERY_SHOT(rights_box_needed, QSize(560, 240), [] { return box_of(brinova::RightsBox::needed); });
BRINOVA_GALLERY_SHOT(rights_box_needed_source_run, QSize(560, 280),
                     [] { return box_of(brinova::RightsBox::needed_source_run); });
BRINOVA_GALLERY_SHOT(rights_box_refused, QSize(560, 220), [] { return box_of(brinova::RightsBox::refused); });
