/*
 * Builds a fixed-size card for one adapter: a row with check box, icon and alias, and the address
 * line below it. The alias, address and dial-up flag are taken from the record at construction, so
 * the card does not need the record afterwards. A change of the box passes through _on_toggled(),
 * which adds the alias, so that one listener can tell many cards apart.
 */
#include "ui/pages/selectable_nic_card.h"

#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/pages/elided_label.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace brinova {

SelectableNicCard::SelectableNicCard(const AdapterInfo& adapter, QWidget* parent)
    : kit::ElevatedCardWidget(parent),
      _alias(QString::fromStdString(adapter.alias)),
      _ip(QString::fromStdString(adapter.ip())),
      _is_ppp(adapter.is_ppp)
{
    setFixedSize(300, 96);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(8);

    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    checkbox = new kit::CheckBox(this);
    // The box has no text of its own: the alias names it for assistive tools.
    checkbox->setAccessibleName(_alias);
    connect(checkbox, &QAbstractButton::toggled, this, &SelectableNicCard::_on_toggled);
    row->addWidget(checkbox);

    _icon = new kit::IconWidget(_is_ppp ? kit::FluentIcon::CONNECT : kit::FluentIcon::WIFI, this);
    _icon->setFixedSize(18, 18);
    row->addWidget(_icon);

    // The expanding policy and the stretch of 1 give the alias the width that the box and icon
    // leave free.
    _name_label = new ElidedLabel<kit::StrongBodyLabel>(_alias, this);
    _name_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(_name_label, 1);
    column->addLayout(row);

    _ip_label = new ElidedLabel<kit::CaptionLabel>(_address_line(), this);
    column->addWidget(_ip_label);

    setAccessibleName(_alias);
}

QString SelectableNicCard::_address_line() const
{
    if (!_is_ppp)
        return _ip;
    return _ip + QStringLiteral("  \u00B7  ") + brinova::tr(QStringLiteral("home_card_ppp"));
}

void SelectableNicCard::retranslate_ui()
{
    // The alias is data and stays; the address line is rebuilt because it can end in a translated
    // mark.
    _ip_label->setText(_address_line());
}

void SelectableNicCard::set_checked(bool checked)
{
    const QSignalBlocker quiet(checkbox);
    checkbox->setChecked(checked);
}

bool SelectableNicCard::is_checked() const
{
    return checkbox->isChecked();
}

void SelectableNicCard::_on_toggled(bool checked)
{
    emit toggled(_alias, checked);
}

}  // namespace brinova
