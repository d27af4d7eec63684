#pragma once

#include "ui/kit/card_widget.h"
#include "utils/network_utils.h"

#include <QString>

namespace brinova {

namespace kit {
class CaptionLabel;
class CheckBox;
class IconWidget;
class StrongBodyLabel;
}  // namespace kit

// One scanned adapter on the network check page: a check box to pick it, its
// icon, alias and address. Only the user's own changes of the box are reported.
class SelectableNicCard : public kit::ElevatedCardWidget {
    Q_OBJECT
    Q_PROPERTY(QString alias READ alias CONSTANT)
public:
    explicit SelectableNicCard(const AdapterInfo& adapter, QWidget* parent = nullptr);

    // Sets the box without emitting toggled, whether or not the state changes.
    void set_checked(bool checked);
    bool is_checked() const;
    QString alias() const { return _alias; }

    // Enabled and disabled by the page while acceleration runs.
    kit::CheckBox* checkbox = nullptr;

    const kit::IconWidget* icon_widget() const { return _icon; }
    const kit::StrongBodyLabel* name_label() const { return _name_label; }
    const kit::CaptionLabel* ip_label() const { return _ip_label; }

    // The address line again, its dial-up mark in the current language.
    void retranslate_ui();

signals:
    void toggled(const QString& alias, bool checked);

private:
    void _on_toggled(bool checked);
    QString _address_line() const;

    QString _alias;
    QString _ip;
    bool _is_ppp = false;
    kit::IconWidget* _icon = nullptr;
    kit::StrongBodyLabel* _name_label = nullptr;
    kit::CaptionLabel* _ip_label = nullptr;
};

}  // namespace brinova
