// Every kit widget on the gallery's pages is named and operable by assistive
// technology and by the keyboard; the checker that page tests reuse finds the
// faults it is meant to find.
#include "kit_gallery_pages.h"
#include "support/accessibility_check.h"
#include "ui/kit/fluent_window.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/progress_ring.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/setting_card.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/table_widget.h"
#include "ui/kit/title_bar.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QtTest>

#include <functional>
#include <memory>

using namespace brinova::kit;
using brinova::test::accessibility_problems;

namespace {

// Checks the kit's widgets in two ways: by reading what Qt's accessibility interfaces report, and
// by sending keys and accessible actions and watching what changes. The small helpers here fetch a
// widget's interface, list its actions and perform one. The test class builds its own window or
// widgets in each test, so its tests share no state and need no order. One data-driven test turns
// the checker on deliberately faulty widgets, so that its silence on the gallery pages and in the
// other tests means something.
QAccessibleInterface* iface(QObject* o) { return QAccessible::queryAccessibleInterface(o); }

// An empty list has three causes that look alike to the caller: no interface, an interface without
// actions, or an action interface that names none.
QStringList actions_of(QObject* o) {
    QAccessibleInterface* i = iface(o);
    return i && i->actionInterface() ? i->actionInterface()->actionNames() : QStringList();
}

// The action must be advertised before it is performed, since doAction may quietly ignore a name
// it does not know. A failed QVERIFY returns from this helper only, so a caller that must not go
// on has to ask QTest::currentTestFailed() itself.
void do_action(QObject* o, const QString& action) {
    QAccessibleInterface* i = iface(o);
    QVERIFY(i && i->actionInterface());
    QVERIFY2(i->actionInterface()->actionNames().contains(action), qPrintable(action));
    i->actionInterface()->doAction(action);
}

// A clickable painted widget with nothing for assistive technology.
class BareClickable : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
signals:
    // Nothing in this file emits it. The "painted clickable" row expects the checker to report a
    // widget that declares this signal yet gives no role, name or action.
    void clicked();
};

// Asks each button for its own state instead of trusting currentRouteKey(). The result lists
// checked keys in the order of keys, so two items checked at once, or none, show up as a list of
// the wrong length.
QStringList checked_keys(const SegmentedWidget& seg, const QStringList& keys) {
    QStringList on;
    for (const QString& k : keys)
        if (seg.widget(k)->isChecked()) on << k;
    return on;
}

}  // namespace

// QTest runs each private slot as a test of its own; the one ending in _data only supplies rows to
// the test of the same name.
class AccessibilityTest : public QObject {
    Q_OBJECT
private slots:
    void galleryPagesHaveNoProblems() {
        std::unique_ptr<FluentWindow> window(brinova::kit_gallery::build_window());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QStringList all;
        for (int i = 0; i < window->stackedWidget->count(); ++i) {
            // A stacked widget shows one page at a time, so each page has to be made current, and
            // its pending events handled, before the checker can see its controls as visible.
            window->switchTo(window->stackedWidget->widget(i));
            QCoreApplication::processEvents();
            all << accessibility_problems(window.get());
        }
        // The checker is given the whole window each time, so a fault in a part outside the pages
        // would be reported once per page.
        all.removeDuplicates();
        // Every problem is logged before the verdict, because the failure message below carries
        // only their number.
        for (const QString& p : all) qWarning().noquote() << p;
        QVERIFY2(all.isEmpty(), qPrintable(QStringLiteral("%1 accessibility problems (listed above)").arg(all.size())));
    }

    // The checker must find each kind of fault, and only the faulty widget.
    void checkerFindsEachKindOfFault_data() {
        // Each row carries a function that fills an empty parent, so the widgets are created only
        // when their row runs and belong to that row's root.
        QTest::addColumn<std::function<void(QWidget*)>>("build");
        QTest::addColumn<QString>("expected");  // a piece of the one expected line; empty: no problem
        using Build = std::function<void(QWidget*)>;
        QTest::newRow("named button") << Build([](QWidget* p) { new QPushButton(QStringLiteral("Save"), p); })
                                      << QString();
        // Without text or an accessible name there is nothing to read out; the disabled variant
        // below must be reported as well, so being disabled does not excuse a missing name.
        QTest::newRow("icon-only button") << Build([](QWidget* p) { new QPushButton(p); }) << QStringLiteral("no name");
        QTest::newRow("disabled icon-only button") << Build([](QWidget* p) {
            (new QPushButton(p))->setEnabled(false);
        }) << QStringLiteral("no name");
        // The counterpart of the row above: a disabled button may lack an action as long as it has
        // a name.
        QTest::newRow("disabled named button needs no action") << Build([](QWidget* p) {
            (new QPushButton(QStringLiteral("Save"), p))->setEnabled(false);
        }) << QString();
        QTest::newRow("painted clickable") << Build([](QWidget* p) { new BareClickable(p); })
                                           << QStringLiteral("no role, no name, no default action");
        QTest::newRow("line edit named by a buddy") << Build([](QWidget* p) {
            auto* label = new QLabel(QStringLiteral("Rule name"), p);
            // The edit has no name of its own; the buddy link to the label is the only source of
            // one.
            label->setBuddy(new LineEdit(p));
        }) << QString();
        // A placeholder is a hint and does not count as a name, so this must still be reported,
        // under the widget's class.
        QTest::newRow("line edit with a placeholder only") << Build([](QWidget* p) {
            (new LineEdit(p))->setPlaceholderText(QStringLiteral("Rule name"));
        }) << QStringLiteral("LineEdit: no name");
        QTest::newRow("editable combo box named by a buddy") << Build([](QWidget* p) {
            auto* label = new QLabel(QStringLiteral("Server"), p);
            auto* combo = new ComboBox(p);
            combo->setEditable(true);
            label->setBuddy(combo);
        }) << QString();
        QTest::newRow("spin box named by a buddy") << Build([](QWidget* p) {
            auto* label = new QLabel(QStringLiteral("Port"), p);
            label->setBuddy(new SpinBox(p));
        }) << QString();
        QTest::newRow("editor inside a plain table") << Build([](QWidget* p) {
            auto* table = new QTableWidget(1, 1, p);
            table->setAccessibleName(QStringLiteral("Rules"));
            auto* edit = new LineEdit();
            // Named on purpose: a missing name would be a second possible fault, and the test
            // accepts exactly one problem per faulty row.
            edit->setAccessibleName(QStringLiteral("Domain"));
            table->setCellWidget(0, 0, edit);
        }) << QStringLiteral("not in the accessibility tree");
        QTest::newRow("editor inside a kit table") << Build([](QWidget* p) {
            auto* table = new TableWidget(p);
            table->setAccessibleName(QStringLiteral("Rules"));
            table->setColumnCount(1);
            table->setRowCount(1);
            // The edit in the cell is left unnamed, so this row passes only if the kit table both
            // exposes the cell widget and names it after its column header.
            table->setHorizontalHeaderLabels({QStringLiteral("Domain")});
            table->setCellWidget(0, 0, new LineEdit());
        }) << QString();
        QTest::newRow("hidden unnamed button is not checked") << Build([](QWidget* p) {
            (new QPushButton(p))->hide();
        }) << QString();
    }

    void checkerFindsEachKindOfFault() {
        QFETCH(std::function<void(QWidget*)>, build);
        QFETCH(QString, expected);
        QWidget root;
        // The layout is installed before the row's function runs; it belongs to root, as do the
        // widgets built, so all of them go when root leaves scope.
        new QHBoxLayout(&root);
        build(&root);
        // Only direct children are laid out. Taking deeper ones would pull an editor out of its
        // table cell and change the very case under test.
        for (QWidget* w : root.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) root.layout()->addWidget(w);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        const QStringList problems = accessibility_problems(&root);
        if (expected.isEmpty()) {
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        } else {
            // Exactly one line is required, so a checker that also blamed an innocent neighbour,
            // such as the label or the table around an editor, would fail here.
            QCOMPARE(problems.size(), 1);
            QVERIFY2(problems.first().contains(expected), qPrintable(problems.first()));
        }
    }

    // Whatever the input, exactly one item is checked and the widget says which.
    void segmentedItemsStayExclusive() {
        const QStringList keys{QStringLiteral("proxy"), QStringLiteral("tun"), QStringLiteral("off")};
        QWidget host;
        auto* layout = new QHBoxLayout(&host);
        auto* seg = new SegmentedWidget(&host);
        // The visible text is the key in capitals, "tun" becoming "TUN", so the name check below
        // can tell the text from the key.
        for (const QString& k : keys) seg->addItem(k, k.toUpper());
        layout->addWidget(seg);
        host.show();
        // Key presses and focusWidget() in the steps below depend on the host being the active
        // window.
        QApplication::setActiveWindow(&host);
        QVERIFY(QTest::qWaitForWindowActive(&host));
        // Created after the items were added, so a signal sent while the row was being filled is
        // not counted.
        QSignalSpy spy(seg, &SegmentedWidget::currentItemChanged);

        QAccessibleInterface* tun = iface(seg->widget(QStringLiteral("tun")));
        QCOMPARE(tun->role(), QAccessible::RadioButton);
        QCOMPARE(tun->text(QAccessible::Name), QStringLiteral("TUN"));
        QVERIFY(tun->state().checkable);

        // One input and the key that must be current after it; what names the step in failure
        // messages.
        struct Step {
            const char* what;
            std::function<void()> act;
            QString current;
        };
        // The steps build on one another, so their order matters: each starts from the choice the
        // one before left. Starting from an item other than "tun", the seven steps change the
        // choice six times, as only the second leaves it alone.
        const std::vector<Step> steps = {
            {"toggle action on an unchecked item",
             [&] { do_action(seg->widget(QStringLiteral("tun")), QAccessibleActionInterface::toggleAction()); },
             QStringLiteral("tun")},
            {"toggle action on the checked item keeps it",
             [&] { do_action(seg->widget(QStringLiteral("tun")), QAccessibleActionInterface::toggleAction()); },
             QStringLiteral("tun")},
            {"press action", [&] { do_action(seg->widget(QStringLiteral("off")), QAccessibleActionInterface::pressAction()); },
             QStringLiteral("off")},
            {"Space on a focused item",
             [&] {
                 seg->widget(QStringLiteral("proxy"))->setFocus();
                 QTest::keyClick(seg->widget(QStringLiteral("proxy")), Qt::Key_Space);
             },
             QStringLiteral("proxy")},
            {"Enter on a focused item",
             [&] {
                 // The focus stays on this last item, and the arrow step after it relies on that:
                 // Left from "off" leads to its neighbour "tun".
                 seg->widget(QStringLiteral("off"))->setFocus();
                 QTest::keyClick(seg->widget(QStringLiteral("off")), Qt::Key_Return);
             },
             QStringLiteral("off")},
            {"arrow key moves the choice", [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left); },
             QStringLiteral("tun")},
            {"programmatic setChecked", [&] { seg->widget(QStringLiteral("proxy"))->setChecked(true); },
             QStringLiteral("proxy")},
        };
        // The starting choice is read, not assumed, so the signal count is right whichever item
        // the widget selects first.
        QString previous = seg->currentRouteKey();
        int signals_expected = 0;
        for (const Step& step : steps) {
            step.act();
            // A failure inside do_action ends only that helper; without this return the remaining
            // checks would run on a step that never happened.
            if (QTest::currentTestFailed()) return;
            QCOMPARE(checked_keys(*seg, keys), QStringList{step.current});
            QVERIFY2(seg->currentRouteKey() == step.current, step.what);
            // A signal is due only when the choice really changes. Toggling "tun" while it is
            // current must leave the count where it was.
            if (step.current != previous) ++signals_expected;
            QVERIFY2(spy.count() == signals_expected, step.what);
            if (step.current != previous) QCOMPARE(spy.last().at(0).toString(), step.current);
            QCOMPARE(iface(seg->widget(step.current))->state().checked, true);
            previous = step.current;
        }
    }

    // Navigation items are buttons a screen reader can press, that say which is
    // selected, and that Tab reaches and Space/Enter operate.
    void navigationItemsArePressableSelectableAndKeyboardOperable() {
        std::unique_ptr<FluentWindow> window(brinova::kit_gallery::build_window());
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        NavigationInterface* nav = window->navigationInterface;
        auto buttons = nav->findChildren<NavigationPushButton*>();
        NavigationPushButton* cards = nullptr;
        NavigationPushButton* table = nullptr;
        NavigationToolButton* menu = nav->findChild<NavigationToolButton*>();
        for (NavigationPushButton* b : buttons) {
            // The items are found by their shown text, so renaming these gallery pages makes the
            // check below fail before a null pointer is used.
            if (b->text() == QStringLiteral("Cards")) cards = b;
            if (b->text() == QStringLiteral("Table")) table = b;
        }
        QVERIFY(cards && table && menu);

        QAccessibleInterface* i = iface(cards);
        QCOMPARE(i->role(), QAccessible::PageTab);
        QCOMPARE(i->text(QAccessible::Name), QStringLiteral("Cards"));
        // Needs a gallery that does not open on the cards page; otherwise the selection seen after
        // the press would prove nothing.
        QVERIFY(!i->state().selected);
        QVERIFY(!iface(menu)->text(QAccessible::Name).isEmpty());

        do_action(cards, QAccessibleActionInterface::pressAction());
        // Compared at once, without waiting: the press action on a navigation item has to switch
        // the page before it returns.
        QCOMPARE(window->stackedWidget->currentWidget()->objectName(), QStringLiteral("cardsPage"));
        QVERIFY(iface(cards)->state().selected);

        table->setFocus(Qt::TabFocusReason);
        QVERIFY(table->hasFocus());
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(window->stackedWidget->currentWidget()->objectName(), QStringLiteral("tablePage"));
        // Selection has to move, not pile up: the item left behind must stop reporting itself as
        // selected.
        QVERIFY(!iface(cards)->state().selected);
        QVERIFY(iface(table)->state().selected);
        cards->setFocus(Qt::TabFocusReason);
        // Key_Enter is the keypad's key, distinct from Key_Return.
        QTest::keyClick(cards, Qt::Key_Enter);
        QCOMPARE(window->stackedWidget->currentWidget()->objectName(), QStringLiteral("cardsPage"));

        // Disabled items offer no action.
        cards->setEnabled(false);
        // Done last, since the item stays disabled from here on.
        QVERIFY(actions_of(cards).isEmpty());
    }

    // Tab visits every control of a page once, in reading order, and Space or
    // Enter operate the kit's buttons and switches.
    void tabOrderFollowsTheInputsPageAndKeysOperateControls() {
        std::unique_ptr<FluentWindow> window(brinova::kit_gallery::build_window());
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QWidget* page = window->stackedWidget->findChild<QWidget*>(QStringLiteral("inputsPage"));
        window->switchTo(page);
        QCoreApplication::processEvents();

        // One Tab stop per control; a group of exclusive choices is one stop.
        auto stop_of = [](QWidget* w) -> QObject* {
            // Maps a control to what stands for its Tab stop: the button group, the shared parent
            // of auto-exclusive buttons, or the widget itself. Three buttons in one exclusive
            // group therefore give a single entry. The result is a QObject because a QButtonGroup
            // is not a widget.
            auto* b = qobject_cast<QAbstractButton*>(w);
            if (b && b->group() && b->group()->exclusive()) return b->group();
            if (b && b->autoExclusive()) return b->parentWidget();
            return w;
        };
        QList<QObject*> expected;
        // Used as a set only: findChildren follows the object tree, which need not match the Tab
        // order. Scroll areas, Qt's internal "qt_" widgets and widgets that hand their focus on
        // are not counted as stops.
        for (QWidget* w : page->findChildren<QWidget*>())
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && !w->focusProxy() &&
                !qobject_cast<QAbstractScrollArea*>(w) && !w->objectName().startsWith(QLatin1String("qt_")) &&
                !expected.contains(stop_of(w)))
                expected << stop_of(w);
        // Keeps the test from passing on an empty or half-built page, where every later comparison
        // would hold trivially.
        QVERIFY(expected.size() >= 10);
        // The walk has to begin at the topmost control. From one further down, Tab would wrap
        // round and a higher control would follow a lower one, failing the reading-order check.
        auto* first = page->findChild<SwitchButton*>();
        first->setFocus(Qt::TabFocusReason);
        QList<QWidget*> visited;
        QList<QObject*> stops;
        // The limit leaves room for stops outside the page: with 10 expected stops, up to 30
        // presses are made before giving up.
        for (int i = 0; i < expected.size() * 3 && stops.size() < expected.size(); ++i) {
            QWidget* f = QApplication::focusWidget();
            while (f && f->parentWidget() && f->parentWidget()->focusProxy() == f) f = f->parentWidget();
            if (f && expected.contains(stop_of(f)) && !stops.contains(stop_of(f))) {
                // Two lists in step: stops holds what stands for each stop, visited the widget
                // that really had the focus. The segmented row and the position checks need the
                // latter.
                stops << stop_of(f);
                visited << f;
            }
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        for (QObject* s : expected)
            if (!stops.contains(s)) qWarning() << "not reached" << s;
        QCOMPARE(stops.size(), expected.size());
        // Tab lands on the segmented row's current choice.
        auto* seg = page->findChild<SegmentedWidget*>();
        QVERIFY(visited.contains(seg->widget(seg->currentRouteKey())));
        // Reading order: each control sits below, or on the same row right of, the one before.
        for (int i = 1; i < visited.size(); ++i) {
            const QPoint a = visited[i - 1]->mapTo(page, QPoint(0, 0));
            const QPoint b = visited[i]->mapTo(page, QPoint(0, 0));
            // Rows are compared by vertical centre, so controls of unequal height still match: one
            // at y 100, 32 high, and one at y 104, 24 high, both centre on 116. From 12 pixels
            // apart they count as different rows, and the later one must start lower.
            const bool same_row = qAbs(a.y() + visited[i - 1]->height() / 2 - b.y() - visited[i]->height() / 2) < 12;
            QVERIFY2(same_row ? b.x() > a.x() : b.y() > a.y(),
                     qPrintable(QStringLiteral("%1 before %2")
                                    .arg(iface(visited[i - 1])->text(QAccessible::Name),
                                         iface(visited[i])->text(QAccessible::Name))));
        }

        // Space and Enter switch a switch; its name is its row's label, its value the state text.
        auto switches = page->findChildren<SwitchButton*>();
        SwitchButton* sw = nullptr;
        for (SwitchButton* s : switches)
            if (iface(s)->text(QAccessible::Name) == QStringLiteral("SwitchButton")) sw = s;
        QVERIFY(sw);
        QCOMPARE(iface(sw)->role(), QAccessible::CheckBox);
        sw->setFocus();
        // Each key must flip the state once, so a switch that starts off goes on, off, on. The
        // accessible state and value are read after every press to show that they follow.
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
            const bool before = sw->isChecked();
            QTest::keyClick(sw, key);
            QCOMPARE(sw->isChecked(), !before);
            QCOMPARE(iface(sw)->state().checked, !before);
            QCOMPARE(iface(sw)->text(QAccessible::Value), sw->isChecked() ? sw->onText() : sw->offText());
        }
        // Enter clicks a kit push button outside a dialog too.
        PushButton button(QStringLiteral("Rescan"));
        QSignalSpy clicked(&button, &QAbstractButton::clicked);
        // A plain QPushButton answers Enter only as a default or auto-default button, and
        // auto-default is preset only inside a dialog. This button has no parent, so the count of
        // two depends on the kit's own behaviour.
        QTest::keyClick(&button, Qt::Key_Return);
        QTest::keyClick(&button, Qt::Key_Space);
        QCOMPARE(clicked.count(), 2);
    }

    // Controls placed on setting cards are named by the card's title, and their
    // actions do what a click does.
    void settingCardControlsAreNamedByTheCardTitle() {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* sw_card = new SwitchSettingCard(QIcon(), QStringLiteral("Start with the system"));
        // The button shows only an ellipsis, so a name equal to the card's title cannot have come
        // from its text.
        auto* push_card = new PushSettingCard(QString(QChar(0x2026)), QIcon(), QStringLiteral("Configuration file"));
        auto* spin_card = new SettingCard(QIcon(), QStringLiteral("Weight"));
        auto* spin = new SpinBox(spin_card);
        // The control joins the card after the card was built, so naming has to work for widgets a
        // caller adds later, not just for those a card creates itself.
        spin_card->hBoxLayout->addWidget(spin);
        auto* combo_card = new SettingCard(QIcon(), QStringLiteral("Language"));
        auto* combo = new ComboBox(combo_card);
        combo->addItems({QStringLiteral("English"), QStringLiteral("简体中文")});
        combo_card->hBoxLayout->addWidget(combo);
        for (QWidget* w : {static_cast<QWidget*>(sw_card), static_cast<QWidget*>(push_card),
                           static_cast<QWidget*>(spin_card), static_cast<QWidget*>(combo_card)})
            layout->addWidget(w);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        QCOMPARE(iface(sw_card->switchButton)->text(QAccessible::Name), QStringLiteral("Start with the system"));
        QCOMPARE(iface(push_card->button)->text(QAccessible::Name), QStringLiteral("Configuration file"));
        QCOMPARE(iface(spin)->text(QAccessible::Name), QStringLiteral("Weight"));
        // A title with "&" is not made a mnemonic label: it shows as written and still names the control.
        SwitchSettingCard amp(QIcon(), QStringLiteral("Import & export"));
        QVERIFY(!amp.titleLabel->buddy());
        QCOMPARE(iface(amp.switchButton)->text(QAccessible::Name), QStringLiteral("Import & export"));
        // A combo box speaks its current text; the card's title labels it.
        const auto labels = iface(combo)->relations(QAccessible::Label);
        // Exactly one label: a second relation would have the combo box announced with two titles.
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->text(QAccessible::Name), QStringLiteral("Language"));
        // The spin box's step buttons are named too.
        for (PushButton* step : spin->findChildren<PushButton*>())
            QVERIFY(!iface(step)->text(QAccessible::Name).isEmpty());

        QSignalSpy changed(sw_card, &SwitchSettingCard::checkedChanged);
        do_action(sw_card->switchButton, QAccessibleActionInterface::toggleAction());
        do_action(sw_card->switchButton, QAccessibleActionInterface::pressAction());
        // Toggle switches it on and press switches it off again: two changes, ending unchecked as
        // it began. Both have to take effect before the call returns.
        QCOMPARE(changed.count(), 2);
        QVERIFY(!sw_card->isChecked());
        QSignalSpy pushed(push_card, &PushSettingCard::clicked);
        do_action(push_card->button, QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(pushed.count(), 1);  // Qt's press action animates the click
        QVERIFY(accessibility_problems(&host).isEmpty());
    }

    // Widgets in table cells are in the tree, named by their column, and operable.
    void tableCellWidgetsAreReachableAndOperable() {
        TableWidget table;
        table.setAccessibleName(QStringLiteral("Rules"));
        table.setColumnCount(3);
        // The third header is empty, so the button in that column has to be named by its own text.
        table.setHorizontalHeaderLabels({QStringLiteral("Adapter"), QStringLiteral("Domain"), QString()});
        table.setRowCount(2);
        table.setItem(0, 0, new QTableWidgetItem(QStringLiteral("eth0")));
        auto* edit = new LineEdit();
        table.setCellWidget(0, 1, edit);
        auto* remove = new TransparentPushButton(QStringLiteral("Remove"));
        table.setCellWidget(1, 2, remove);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));

        QAccessibleInterface* t = iface(&table);
        QCOMPARE(t->role(), QAccessible::Table);
        // Two rows of three columns; header cells are not counted. A child's index is row times
        // columns plus column, so the edit at (0, 1) is child 1 and the button at (1, 2) is child
        // 1 * 3 + 2 = 5.
        QCOMPARE(t->childCount(), 6);
        QCOMPARE(t->child(0)->role(), QAccessible::Cell);
        QCOMPARE(t->child(0)->text(QAccessible::Name), QStringLiteral("eth0"));
        QCOMPARE(t->child(1)->object(), edit);
        QCOMPARE(t->child(1)->text(QAccessible::Name), QStringLiteral("Domain"));
        QCOMPARE(t->child(5)->object(), remove);
        // The lookup has to work in both directions, for a cell widget as well as for a plain
        // item.
        QCOMPARE(t->indexOfChild(t->child(5)), 5);
        QCOMPARE(t->indexOfChild(t->child(0)), 0);
        // The editor's ancestors lead back to the table.
        QAccessibleInterface* up = t->child(1)->parent();
        while (up && up != t) up = up->parent();
        QCOMPARE(up, t);

        QSignalSpy clicked(remove, &QAbstractButton::clicked);
        do_action(remove, QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(clicked.count(), 1);

        // Removing a row leaves no cell behind that speaks for a row gone.
        table.removeRow(0);
        // One row of three is left and the button moves up to (0, 2), from child 5 to child 2. The
        // edit went with its row, since the table owns its cell widgets, so it must not be used
        // from here on.
        QCOMPARE(t->childCount(), 3);
        QCOMPARE(t->child(2)->object(), remove);
        // This cell never had an item; the old "eth0" here would mean a stale interface was
        // returned for the removed row.
        QCOMPARE(t->child(0)->text(QAccessible::Name), QString());
        QVERIFY(accessibility_problems(&table).isEmpty());
    }

    // Window buttons, notices, dialogs and the progress ring have their roles and names.
    void windowPartsNoticesAndDialogsAreNamed() {
        std::unique_ptr<FluentWindow> window(brinova::kit_gallery::build_window());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        TitleBar* bar = window->findChild<TitleBar*>();
        QVERIFY(bar);
        QCOMPARE(iface(bar->minBtn)->text(QAccessible::Name), QStringLiteral("Minimise"));
        QCOMPARE(iface(bar->closeBtn)->text(QAccessible::Name), QStringLiteral("Close"));
        QCOMPARE(iface(bar->maxBtn)->text(QAccessible::Name), QStringLiteral("Maximise"));
        window->showMaximized();
        // Waits, because the window system may report the new state only after showMaximized() has
        // returned.
        QTRY_COMPARE(iface(bar->maxBtn)->text(QAccessible::Name), QStringLiteral("Restore"));
        window->showNormal();
        QTRY_COMPARE(iface(bar->maxBtn)->text(QAccessible::Name), QStringLiteral("Maximise"));

        InfoBar* notice = InfoBar::warning(QStringLiteral("Warning"), QStringLiteral("Acceleration is running"),
                                           Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, -1, window.get());
        QCOMPARE(iface(notice)->role(), QAccessible::AlertMessage);
        QCOMPARE(iface(notice)->text(QAccessible::Name), QStringLiteral("Warning"));
        QCOMPARE(iface(notice)->text(QAccessible::Description), QStringLiteral("Acceleration is running"));

        // Has the window as parent but lives on the stack. It is declared after the window and so
        // destroyed before it, which keeps the window from deleting it a second time.
        MessageBox box(QStringLiteral("Import routing rules"), QStringLiteral("Replace the current rules?"), window.get());
        // Shown without exec(), which would block the test in the dialog's own event loop.
        box.show();
        QCOMPARE(iface(&box)->text(QAccessible::Name), QStringLiteral("Import routing rules"));
        QCOMPARE(iface(&box)->role(), QAccessible::Dialog);
        QVERIFY2(accessibility_problems(&box).isEmpty(), qPrintable(accessibility_problems(&box).join('\n')));
        box.close();
        // A dialog of a page's own is named by the heading it shows.
        MessageBoxBase form(window.get());
        // The heading is added after the dialog was built, so the name has to be taken from the
        // content and cannot be fixed in the constructor.
        form.viewLayout->addWidget(new SubtitleLabel(QStringLiteral("Add a rule"), form.widget));
        form.show();
        QCOMPARE(iface(&form)->role(), QAccessible::Dialog);
        QCOMPARE(iface(&form)->text(QAccessible::Name), QStringLiteral("Add a rule"));
        form.close();

        IndeterminateProgressRing ring;
        ring.show();
        QCOMPARE(iface(&ring)->role(), QAccessible::ProgressBar);
        // An indeterminate ring has no progress figure to report, so the busy state is what tells
        // a screen reader that work is going on.
        QVERIFY(iface(&ring)->state().busy);
    }
};

// Supplies main() with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT classes are declared in this source file and not in a header.
QTEST_MAIN(AccessibilityTest)
#include "accessibility_qtest.moc"
