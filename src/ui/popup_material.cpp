/*
 * Styles popups from state kept on the dialog itself: apply_mica_popup stores the surface and the
 * material choice as dynamic properties, and refresh_mica_popup reads them back to build the style
 * sheet, dim the mask and set the window effect. The theme is read anew at each refresh, so a
 * later one follows a theme switch while the material choice stays as stored.
 */
#include "ui/popup_material.h"

#include "app/settings.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/theme.h"
#include "ui/kit/window_effect.h"

#include <QFrame>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace brinova {

namespace {

// Markers kept on the dialog object as dynamic properties.
constexpr const char* kSurface = "_brinova_popup_surface";
// Doubles as the sign that a dialog was prepared: a stored false is still a valid variant, so only
// a missing property stops a refresh.
constexpr const char* kMaterial = "_brinova_popup_material";
constexpr const char* kWindowEffect = "_brinova_window_effect";

QString surface_sheet(bool dialog_is_surface, bool material, bool dark) {
    if (dialog_is_surface) {
        if (material) return QStringLiteral("QDialog { background: transparent; }");
        return QStringLiteral("QDialog { background: %1; }")
            .arg(dark ? QStringLiteral("rgb(32, 32, 32)") : QStringLiteral("rgb(248, 248, 248)"));
    }
    // Nothing blurs what lies behind a popup here, so a see-through frame would
    // let the page's text show through the dialog's own: the frame stays opaque
    // with the material on or off.
    (void)material;
    const QString background = dark ? QStringLiteral("rgb(32, 32, 32)") : QStringLiteral("rgb(248, 248, 248)");
    const QString border = dark ? QStringLiteral("rgba(255, 255, 255, 24)") : QStringLiteral("rgba(0, 0, 0, 18)");
    return QStringLiteral("QFrame#centerWidget { background: %1; border: 1px solid %2; border-radius: 8px; }")
        .arg(background, border);
}

bool stored_material_setting() {
    return Settings::stored_mica_enabled();
}

}  // namespace

QWidget* apply_mica_popup(QWidget* dialog, QWidget* surface, std::optional<bool> enabled) {
    if (!dialog) return dialog;
    const bool material = enabled.has_value() ? *enabled : stored_material_setting();
    if (!surface) {
        if (auto* mask_dialog = qobject_cast<kit::MaskDialogBase*>(dialog))
            surface = mask_dialog->widget;
        else
            surface = dialog;
    }
    // The markers must be in place before the refresh below, which takes the surface and the
    // material from them alone.
    dialog->setProperty(kSurface, QVariant::fromValue(QPointer<QWidget>(surface)));
    dialog->setProperty(kMaterial, material);
    dialog->setAttribute(Qt::WA_TranslucentBackground, material);
    refresh_mica_popup(dialog);
    // With the dialog as its context, the delayed call is dropped if the dialog is destroyed
    // first.
    QTimer::singleShot(0, dialog, [guarded = QPointer<QWidget>(dialog)] {
        if (guarded) refresh_mica_popup(guarded);
    });
    return dialog;
}

void refresh_mica_popup(QWidget* dialog) {
    if (!dialog) return;
    const QVariant material_marker = dialog->property(kMaterial);
    if (!material_marker.isValid()) return;
    try {
        const bool dark = kit::isDarkTheme();
        // The guarded pointer reads null once the surface has been deleted; the dialog then takes
        // the style itself.
        QWidget* surface = dialog->property(kSurface).value<QPointer<QWidget>>();
        if (!surface) surface = dialog;
        const bool material = material_marker.toBool();
        surface->setStyleSheet(surface_sheet(surface == dialog, material, dark));
        if (auto* mask_dialog = qobject_cast<kit::MaskDialogBase*>(dialog))
            mask_dialog->setMaskColor(QColor(0, 0, 0, dark ? 112 : 72));
        // A separate surface, such as a mask dialog's centre frame, is finished here; the window
        // effect needs a dialog that is its own surface.
        if (!material || surface != dialog) return;
        auto* effect = qobject_cast<kit::WindowEffect*>(dialog->property(kWindowEffect).value<QObject*>());
        // Kept on the dialog, so the second refresh that apply_mica_popup schedules finds this
        // effect instead of creating another.
        if (!effect) {
            effect = new kit::WindowEffect(dialog);
            dialog->setProperty(kWindowEffect, QVariant::fromValue<QObject*>(effect));
        }
        effect->setMicaEffect(dialog->winId(), dark);
    } catch (...) {
        // Styling is best effort: the popup keeps its current look.
    }
}

}  // namespace brinova
