/*
 * Checks what preparing a popup leaves behind: the style sheet on its surface, the translucent
 * attribute, the mask colour and the window effect attached to it. A dialog is passed to
 * apply_mica_popup and then inspected, in some tests after processEvents has run the refresh that
 * the call posts. The theme and the stored setting outlive a single test, so a test that depends
 * on one of them sets it first.
 */
#include "ui/kit/fluent_widget.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/theme.h"
#include "ui/kit/window_effect.h"
#include "ui/popup_material.h"

#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using namespace brinova;
using kit::Theme;

namespace {

// The effect is kept as a QObject pointer in a dynamic property. With no such property the variant
// is invalid and yields null, which qobject_cast passes on, so null means that no effect was
// attached.
kit::WindowEffect* effect_of(QWidget* dialog) {
    return qobject_cast<kit::WindowEffect*>(dialog->property("_brinova_window_effect").value<QObject*>());
}

// QSettings objects of one process share their values, so the next reader sees the change without
// a sync.
void store_material_setting(bool on) {
    QSettings settings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
    settings.setValue(QStringLiteral("mica_enabled"), on);
}

}  // namespace

class PopupMaterialTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the other slots, so Qt's standard paths already point to its test locations
    // when a test stores a setting.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void surfacesGetTheirSheetAndOnlyAPlainDialogGetsTheMaterial_data() {
        // The rows cross three flags, 2 x 2 x 2 = 8. A plain dialog with the material is
        // transparent in both themes; without it the dialog takes the solid theme colour.
        QTest::addColumn<bool>("mask_box");
        QTest::addColumn<bool>("material");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<int>("mask_alpha");  // -1: not a mask dialog
        QTest::newRow("dialog, on, dark") << false << true << true << "QDialog { background: transparent; }" << -1;
        QTest::newRow("dialog, on, light") << false << true << false << "QDialog { background: transparent; }" << -1;
        QTest::newRow("dialog, off, dark") << false << false << true << "QDialog { background: rgb(32, 32, 32); }" << -1;
        QTest::newRow("dialog, off, light") << false << false << false << "QDialog { background: rgb(248, 248, 248); }" << -1;
        // For a box the sheet and the alpha depend on the theme alone: the "on" and "off" rows of
        // one theme expect the same values.
        QTest::newRow("box, on, dark") << true << true << true
            << "QFrame#centerWidget { background: rgb(32, 32, 32); border: 1px solid rgba(255, 255, 255, 24); border-radius: 8px; }" << 112;
        QTest::newRow("box, on, light") << true << true << false
            << "QFrame#centerWidget { background: rgb(248, 248, 248); border: 1px solid rgba(0, 0, 0, 18); border-radius: 8px; }" << 72;
        QTest::newRow("box, off, dark") << true << false << true
            << "QFrame#centerWidget { background: rgb(32, 32, 32); border: 1px solid rgba(255, 255, 255, 24); border-radius: 8px; }" << 112;
        QTest::newRow("box, off, light") << true << false << false
            << "QFrame#centerWidget { background: rgb(248, 248, 248); border: 1px solid rgba(0, 0, 0, 18); border-radius: 8px; }" << 72;
    }
    void surfacesGetTheirSheetAndOnlyAPlainDialogGetsTheMaterial() {
        QFETCH(bool, mask_box);
        QFETCH(bool, material);
        QFETCH(bool, dark);
        QFETCH(QString, sheet);
        QFETCH(int, mask_alpha);
        // Must come before apply_mica_popup, because the expected colours are those of the theme
        // in force at that call.
        kit::setTheme(dark ? Theme::DARK : Theme::LIGHT);
        kit::FluentWidget window;
        window.show();
        QDialog plain;
        // Declared after its parent window so that it is destroyed first; otherwise the window
        // would delete a child that lives on the stack.
        kit::MessageBox box(QStringLiteral("t"), QStringLiteral("c"), &window);
        QWidget* dialog = mask_box ? static_cast<QWidget*>(&box) : static_cast<QWidget*>(&plain);
        QCOMPARE(apply_mica_popup(dialog, nullptr, material), dialog);
        // With no surface given, a box is styled on its inner widget and a plain dialog on itself.
        QWidget* surface = mask_box ? box.widget : dialog;
        QCOMPARE(surface->styleSheet(), sheet);
        // The attribute follows the switch even for a box, which still gets no effect below.
        QCOMPARE(dialog->testAttribute(Qt::WA_TranslucentBackground), material);
        if (mask_alpha >= 0) QCOMPARE(box.maskColor(), QColor(0, 0, 0, mask_alpha));
        QCoreApplication::processEvents();  // the posted second refresh
        // Read only after the posted refresh has run, so an effect attached or duplicated by it
        // would be noticed.
        kit::WindowEffect* effect = effect_of(dialog);
        const bool expects_material = material && !mask_box;
        QCOMPARE(effect != nullptr, expects_material);
        if (effect) {
            QVERIFY(effect->isMicaEffectApplied());
            QCOMPARE(effect->isDarkMode(), dark);
            QCOMPARE(dialog->findChildren<kit::WindowEffect*>().size(), 1);  // created once for both refreshes
        }
    }

    void anExplicitSwitchOverridesTheStoredSetting() {
        store_material_setting(true);
        QDialog off;
        // The stored setting is on here, so an opaque dialog shows that the argument won.
        apply_mica_popup(&off, nullptr, false);
        QVERIFY(!off.testAttribute(Qt::WA_TranslucentBackground));
        QDialog from_setting;
        apply_mica_popup(&from_setting);
        QVERIFY(from_setting.testAttribute(Qt::WA_TranslucentBackground));
        store_material_setting(false);
        // The setting is read at each call: this dialog follows the new value, although the one
        // before was prepared with the old.
        QDialog from_new_setting;
        apply_mica_popup(&from_new_setting);
        QVERIFY(!from_new_setting.testAttribute(Qt::WA_TranslucentBackground));
    }

    void aGivenSurfaceIsStyledInsteadOfTheDialog() {
        kit::setTheme(Theme::LIGHT);
        QDialog dialog;
        auto* frame = new QFrame(&dialog);
        // The name has to match the selector in the sheet, QFrame#centerWidget, or the rule would
        // not apply to this frame.
        frame->setObjectName(QStringLiteral("centerWidget"));
        apply_mica_popup(&dialog, frame, true);
        QVERIFY(frame->styleSheet().startsWith(QStringLiteral("QFrame#centerWidget { background: rgb(248, 248, 248)")));
        QVERIFY(dialog.styleSheet().isEmpty());
        // The switch is true, yet the call attaches no effect when it is given a surface to style.
        QVERIFY(!effect_of(&dialog));
    }

    void unpreparedAndDestroyedDialogsAreLeftAlone() {
        refresh_mica_popup(nullptr);
        QDialog untouched;
        // A sheet of its own serves as the marker: a refresh that styled an unprepared dialog
        // would replace it.
        untouched.setStyleSheet(QStringLiteral("QDialog { color: red; }"));
        refresh_mica_popup(&untouched);
        QCOMPARE(untouched.styleSheet(), QStringLiteral("QDialog { color: red; }"));

        QPointer<QDialog> doomed = new QDialog();
        apply_mica_popup(doomed, nullptr, true);
        // Deleted while its refresh is still posted. A callback that kept a raw pointer would then
        // touch freed memory, so this order is the point of the test.
        delete doomed.data();
        QCoreApplication::processEvents();  // the posted refresh finds nothing
        QVERIFY(doomed.isNull());
    }

    void anOpenBoxKeepsTheStyleItWasPreparedWith() {
        kit::setTheme(Theme::DARK);
        kit::FluentWidget window;
        kit::MessageBox box(QStringLiteral("t"), QStringLiteral("c"), &window);
        apply_mica_popup(&box, nullptr, false);
        QCoreApplication::processEvents();
        // Taken after the posted refresh, so the comparison below sees only what the theme change
        // does.
        const QString prepared = box.widget->styleSheet();
        QVERIFY(prepared.contains(QStringLiteral("rgb(32, 32, 32)")));
        kit::setTheme(Theme::LIGHT);  // the kit does not restyle the prepared frame
        QCoreApplication::processEvents();
        QCOMPARE(box.widget->styleSheet(), prepared);
        // 112 is the alpha for the dark theme; a box that followed the change to light would have
        // 72.
        QCOMPARE(box.maskColor(), QColor(0, 0, 0, 112));
    }
};

// Supplies a main with a QApplication, which the widgets need, and runs the private slots in the
// order they are declared.
QTEST_MAIN(PopupMaterialTest)
#include "popup_material_qtest.moc"
