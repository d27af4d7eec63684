// The blocked-domain page over a tracker holding a long list: every pair has
// its row, but only the rows near the screen carry widgets, and they follow
// the scroll, the refresh and a removal.
#include "support/temp_home.h"

#include "ui/i18n.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "ui/pages/blocked_domains_page.h"
#include "utils/blocked_domain_tracker.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QScrollBar>
#include <QtTest>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using brinova::BlockedDomainsPage;
using brinova::get_tracker;

namespace {

constexpr int kPerAdapter = 10000;

int rows_with_widgets(const BlockedDomainsPage& page)
{
    int count = 0;
    for (int r = 0; r < page.tableWidget->rowCount(); ++r)
        if (page.tableWidget->cellWidget(r, BlockedDomainsPage::COL_ACTION))
            ++count;
    return count;
}

QString domain_text(const BlockedDomainsPage& page, int row)
{
    const auto* label = qobject_cast<const QLabel*>(page.tableWidget->cellWidget(row, BlockedDomainsPage::COL_DOMAIN));
    return label ? label->text() : QString();
}

}  // namespace

class BlockedDomainsLongListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        brinova::set_language(QStringLiteral("en"));
        const double later = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + 3600;
        const fs::path folder = fs::path(qEnvironmentVariable("HOME").toStdString()) / ".brinova";
        fs::create_directories(folder);
        std::ofstream out(folder / "blocked_domains.json");
        out << "{";
        for (const char* nic : {"eth-a", "eth-b"}) {
            out << (nic[4] == 'a' ? "" : ",") << "\"" << nic << "\":{";
            for (int i = 0; i < kPerAdapter; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "host-%05d.test", i);
                out << (i ? "," : "") << "\"" << name << "\":" << std::to_string(later);
            }
            out << "}";
        }
        out << "}";
        out.close();
        QCOMPARE(get_tracker().all_blocked().size(), size_t{2});
    }

    void only_rows_near_the_screen_have_widgets_and_they_follow_the_list()
    {
        BlockedDomainsPage page;
        page.resize(780, 540);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QApplication::processEvents();
        QCOMPARE(page.tableWidget->rowCount(), 2 * kPerAdapter);
        const int near_top = rows_with_widgets(page);
        QVERIFY2(near_top > 0 && near_top < 64, qPrintable(QString::number(near_top)));
        QCOMPARE(domain_text(page, 0), QStringLiteral("host-00000.test (Recover in 59m)"));

        // At the end, the last rows have theirs and the first ones gave theirs up.
        QScrollBar* bar = page.tableWidget->verticalScrollBar();
        bar->setValue(bar->maximum());
        QApplication::processEvents();
        const int last = page.tableWidget->rowCount() - 1;
        QCOMPARE(domain_text(page, last), QStringLiteral("host-09999.test (Recover in 59m)"));
        QVERIFY(!page.tableWidget->cellWidget(0, BlockedDomainsPage::COL_ACTION));
        QVERIFY(rows_with_widgets(page) < 64);

        // The refresh of an unchanged list keeps the view where it is.
        const int at = bar->value();
        page._load_data();
        QApplication::processEvents();
        QCOMPARE(bar->value(), at);
        QCOMPARE(domain_text(page, last), QStringLiteral("host-09999.test (Recover in 59m)"));

        // The last row's button removes its own pair, and the row before takes its place.
        auto* remove = page.tableWidget->cellWidget(last, BlockedDomainsPage::COL_ACTION)
                           ->findChild<brinova::kit::PushButton*>();
        QVERIFY(remove);
        QTest::mouseClick(remove, Qt::LeftButton);
        QApplication::processEvents();
        const auto listing = get_tracker().all_blocked();
        QCOMPARE(listing[1].first, std::string("eth-b"));
        QCOMPARE(listing[1].second.size(), size_t(kPerAdapter - 1));
        QCOMPARE(listing[1].second.back(), std::string("host-09998.test"));
        QCOMPARE(page.tableWidget->rowCount(), 2 * kPerAdapter - 1);
        QCOMPARE(domain_text(page, last - 1), QStringLiteral("host-09998.test (Recover in 59m)"));
    }
};

int main(int argc, char** argv)
{
    // The tracker's file and the language setting live in a home of the test's own.
    brinova::test::TempHome home;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    BlockedDomainsLongListTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "blocked_domains_long_list_qtest.moc"
