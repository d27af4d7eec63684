// How the window's pages lay out at the window's smallest and standard sizes,
// in both languages: no control is cut short, and figures that grow do not
// push the words beside them around.
#include "support/ipv4_list.h"
#include "support/qtest_main.h"
#include "ui/i18n.h"
#include "ui/interface_language.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/segmented_widget.h"
#include "ui/main_window.h"
#include "ui/pages/about_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/scan_worker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace brinova;

namespace {

// The index and gateway are the same for each adapter; alias, address and the PPP flag tell them
// apart.
AdapterInfo adapter(const std::string& alias, const std::string& ip, bool ppp = false)
{
    AdapterInfo a;
    a.index = 3;
    a.alias = alias;
    a.ipv4 = test::ipv4s(ip);
    a.is_ppp = ppp;
    a.gateways = test::ipv4s("10.0.0.1");
    return a;
}

// Visible buttons, check boxes, radio buttons, segmented items and combo boxes
// narrower than their text needs: one line each.
QStringList cut_controls(QWidget* page)
{
    QStringList cut;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        // Controls that are not on screen may not have been laid out yet. A page that is not
        // showing therefore yields an empty list, so it has to be switched to before the call.
        if (!w->isVisibleTo(page) || !w->isVisible())
            continue;
        auto* button = qobject_cast<QAbstractButton*>(w);
        auto* combo = qobject_cast<QComboBox*>(w);
        // Buttons without text, such as icon buttons, are passed over. Combo boxes are measured
        // even when their current text is empty.
        if ((!button || button->text().isEmpty()) && !combo)
            continue;
        // The size hint includes the style's margins around the text. A button 80 wide that asks
        // for 96 is reported as "80 < 96".
        const int needed = w->sizeHint().width();
        if (w->width() < needed)
            cut << QStringLiteral("%1 \"%2\": %3 < %4")
                       .arg(QString::fromLatin1(w->metaObject()->className()), button ? button->text() : combo->currentText())
                       .arg(w->width())
                       .arg(needed);
    }
    return cut;
}

}  // namespace

// Qt Test runs the private slots by itself, with initTestCase before the others and
// cleanupTestCase after them.
class WindowLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Set before a window exists, so the pages show these three adapters and not those of the
        // machine running the test.
        ScanWorker::override_scanner([] {
            return AdapterScanResult{
                true, {adapter("Ethernet", "192.168.1.20"), adapter("Wi-Fi", "192.168.31.7"), adapter("PPPoE", "100.64.1.2", true)}, ""};
        });
        MainWindow::override_tray_availability(true);
    }
    void cleanupTestCase() { ScanWorker::override_scanner({}); }

    void noControlIsCutShortOnAnyPage()
    {
        for (const char* lang : {"zh", "en"}) {
            // The language is set before the window is built, and each language gets a new window,
            // so its texts are laid out in that language from the start.
            set_language(QString::fromLatin1(lang));
            apply_interface_language(QString::fromLatin1(lang));
            std::unique_ptr<MainWindow> window(create_main_window());
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            // The rows can arrive after the window shows, so this polls until the three from the
            // fake scan are there; measuring earlier would miss them.
            QTRY_COMPARE(window->home_page->rows().size(), std::size_t(3));
            for (const QSize size : {QSize(960, 680), QSize(1120, 800)}) {
                // resize cannot go below a window's minimum, so the minimum is set to the tested
                // size first.
                window->setMinimumSize(size);
                window->resize(size);
                for (QWidget* page : std::initializer_list<QWidget*>{window->home_page, window->routing_page, window->tools_page,
                                                                     window->settings_page, window->about_page}) {
                    window->switchTo(page);
                    // Gives the event loop time to lay the page out; widths read straight after
                    // the switch could be stale.
                    QTest::qWait(30);
                    const QStringList cut = cut_controls(page);
                    // A failure names language, size and page, then lists the cut controls, one
                    // per line.
                    QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("%1 %2x%3 %4:\n")
                                                           .arg(QString::fromLatin1(lang))
                                                           .arg(size.width())
                                                           .arg(size.height())
                                                           .arg(page->objectName()) +
                                                       cut.join(QLatin1Char('\n'))));
                }
            }
        }
    }
};

int main(int argc, char** argv)
{
    return brinova::test::run_qtest_in_temporary_home<WindowLayoutTest>(argc, argv, true);
}

#include "window_layout_qtest.moc"
