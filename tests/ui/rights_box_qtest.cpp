// A start without administrator rights: which boxes the user sees, in which
// language, when polkit is asked, and the exit code.
#include "ui/rights_box.h"

#include "support/qtest_main.h"
#include "ui/i18n.h"
#include "ui/interface_language.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace brinova;

namespace {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    bool has_cancel;
};

// Answers every message box that opens: records it, then presses `answer`
// (OK or Cancel) on it.
class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer)
    {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == last_.data())
                return;
            last_ = box;
            seen << SeenBox{box->windowTitle(), box->text(), box->icon(), box->button(QMessageBox::Cancel) != nullptr};
            QAbstractButton* press = box->button(answer_) ? box->button(answer_) : box->button(QMessageBox::Ok);
            QMetaObject::invokeMethod(press, [press] { press->click(); }, Qt::QueuedConnection);
        });
        timer_.start(20);
    }
    QList<SeenBox> seen;

private:
    QMessageBox::StandardButton answer_;
    QTimer timer_;
    QPointer<QMessageBox> last_;  // a new box may take the address of the last one
};

}  // namespace

class RightsBoxTest : public QObject {
    Q_OBJECT

private slots:
    void aStartWithoutRightsExplainsInABoxAndExitsWithOne_data()
    {
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<bool>("refused_before");
        QTest::addColumn<bool>("request_made");      // what asking polkit returns
        QTest::addColumn<int>("answer");             // the button pressed on the source-run box
        QTest::addColumn<QStringList>("boxes");      // the keys of the texts seen, in order
        QTest::addColumn<int>("requests");           // how often polkit is asked

        QTest::newRow("installed: polkit asked, no box") << true << false << true << int(QMessageBox::Ok) << QStringList{} << 1;
        QTest::newRow("installed, no polkit: why and what to do")
            << true << false << false << int(QMessageBox::Ok) << QStringList{"rights_box_needed"} << 1;
        QTest::newRow("after a refused prompt: said so, not asked again")
            << true << true << true << int(QMessageBox::Ok) << QStringList{"rights_box_refused"} << 0;
        QTest::newRow("source run, cancelled")
            << false << false << true << int(QMessageBox::Cancel) << QStringList{"rights_box_source"} << 0;
        QTest::newRow("source run, OK: polkit asked")
            << false << false << true << int(QMessageBox::Ok) << QStringList{"rights_box_source"} << 1;
        // The build folder's binary is its user's to change: root or the README's install, never setcap on it.
        QTest::newRow("source run, OK, no polkit") << false << false << false << int(QMessageBox::Ok)
                                                   << QStringList{"rights_box_source", "rights_box_needed_source"} << 1;
    }
    void aStartWithoutRightsExplainsInABoxAndExitsWithOne()
    {
        QFETCH(bool, packaged);
        QFETCH(bool, refused_before);
        QFETCH(bool, request_made);
        QFETCH(int, answer);
        QFETCH(QStringList, boxes);
        QFETCH(int, requests);
        for (const char* lang : {"zh", "en"}) {
            set_language(QString::fromLatin1(lang));
            apply_interface_language(QString::fromLatin1(lang));
            BoxAnswerer answerer{QMessageBox::StandardButton(answer)};
            int asked = 0;
            const int code = refuse_start_without_rights(packaged, refused_before, [&] {
                ++asked;
                return request_made;
            });
            QCOMPARE(code, 1);
            QCOMPARE(asked, requests);
            QCOMPARE(answerer.seen.size(), boxes.size());
            for (int i = 0; i < boxes.size(); ++i) {
                const SeenBox& box = answerer.seen.at(i);
                const bool source = boxes[i] == QLatin1String("rights_box_source");
                QCOMPARE(box.title, brinova::tr(source ? "rights_box_source_title" : "rights_box_title"));
                QVERIFY2(box.text.startsWith(brinova::tr(boxes[i]).section(QLatin1Char('{'), 0, 0)), qPrintable(box.text));
                QCOMPARE(box.icon, source ? QMessageBox::Information : QMessageBox::Critical);
                QCOMPARE(box.has_cancel, source);
                if (!packaged)
                    QVERIFY2(!box.text.contains(QStringLiteral("setcap")), qPrintable(box.text));
            }
        }
        // The Chinese titles are the program's own words for these boxes.
        set_language(QStringLiteral("zh"));
        QCOMPARE(brinova::tr("rights_box_title"), QString::fromUtf8("需要管理员权限"));
        QCOMPARE(brinova::tr("rights_box_source_title"), QString::fromUtf8("需要管理员权限 (源码调试)"));
    }
};

int main(int argc, char** argv)
{
    return brinova::test::run_qtest_in_temporary_home<RightsBoxTest>(argc, argv);
}

#include "rights_box_qtest.moc"
