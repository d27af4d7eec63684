/*
 * Drives the tools page and its two kinds of card as real widgets, comparing label texts,
 * geometry, signals and object lifetimes with literal or translated expectations. Small builders
 * make adapter and diagnosis records, which go straight into a card or into the page through
 * rebuild_cards() and add_result(). Helpers then flatten cards and recorded signals into string
 * lists that are easy to compare. The interface language is shared global state, so it is set back
 * to English before each test row. Card removal is deferred, so a test that checks destruction has
 * to flush pending deletions first.
 */
#include "ui/pages/tools_page.h"

#include "support/accessibility_check.h"
#include "support/ipv4_list.h"
#include "support/qtest_main.h"
#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/info_badge.h"
#include "ui/kit/progress_ring.h"
#include "ui/kit/push_button.h"
#include "ui/pages/diag_result_card.h"
#include "ui/pages/elided_label.h"
#include "ui/pages/selectable_nic_card.h"

#include <QApplication>
#include <QPointer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace brinova;

// QTest keeps data columns in QVariant, so a struct used with addColumn and QFETCH must be a
// registered metatype. The macro has to stand at global scope, outside any namespace, which is why
// the names are fully qualified.
Q_DECLARE_METATYPE(brinova::DiagnosticResult)
Q_DECLARE_METATYPE(brinova::ConfigurationCheck)

namespace {

AdapterInfo nic(const std::string& alias, const std::string& ip = "10.0.0.2", bool ppp = false)
{
    AdapterInfo a;
    a.alias = alias;
    a.ipv4 = test::ipv4s(ip);
    a.is_ppp = ppp;
    return a;
}

// Loss 0, latency 12 and jitter 3 reappear in expected texts such as "Packet Loss 0%  ·  Avg
// Latency 12ms  ·  Jitter 3ms", so changing them here breaks those rows. No checks are filled in,
// which leaves the card without a check list until a test adds some.
DiagnosticResult diag(const std::string& name, const std::string& status = "available")
{
    DiagnosticResult r;
    r.name = name;
    r.ip = "10.0.0.2";
    r.src_ip = "10.0.0.2";
    r.status = status;
    r.loss_rate = 0;
    r.avg_latency_ms = 12;
    r.jitter_ms = 3;
    return r;
}

// A missing label yields a marker text instead of a null dereference, so the comparison fails with
// a readable message and the remaining tests still run.
QString label_text(const QWidget* card, const char* name)
{
    const auto* label = card->findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no label>");
}

// Turns each recorded (alias, checked) signal into one word, in emission order: the arguments "y"
// and true become "y=on". A single list comparison then covers the count, the order and the
// values.
QStringList aliases_of(const QList<QVariantList>& emissions)
{
    QStringList out;
    for (const auto& args : emissions)
        out << args.at(0).toString() + (args.at(1).toBool() ? QStringLiteral("=on") : QStringLiteral("=off"));
    return out;
}

// Keeps the order of the cards on the page and does not merge duplicates, so two checked cards
// with the alias "dup" give the list dup, dup.
QStringList checked_aliases(const ToolsPage& page)
{
    QStringList out;
    for (const auto* card : page.nic_cards()) {
        if (card->is_checked())
            out << card->alias();
    }
    return out;
}

// Widgets released with deleteLater() live until their DeferredDelete event is delivered. Sending
// just that event type, for all receivers, destroys them now without processing the other events
// in the queue.
void flush_deletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// QTest calls the private slots as test functions; a slot ending in _data fills the table for the
// slot of the same name, which then runs once per row. Both names must change together, or the
// test loses its rows.
class ToolsPageTest : public QObject {
    Q_OBJECT

private slots:
    // QTest calls init() before each row as well as before each plain test, so a row that switches
    // to Chinese, or fails half way, cannot change the texts the next one expects.
    void init() { set_language(QStringLiteral("en")); }

    // ---- adapter selection card ------------------------------------------------

    void selectionCardShowsAddressIconAndDialUpWord_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("ipv4");  // comma-separated
        QTest::addColumn<bool>("ppp");
        QTest::addColumn<QString>("line");
        // Values are streamed in the order the columns were added: language, addresses, dial-up
        // flag, expected line.
        QTest::newRow("wired") << "en" << "192.168.1.5" << false << "192.168.1.5";
        QTest::newRow("dial-up en") << "en" << "100.64.1.2" << true << "100.64.1.2  \u00B7  Dial-up";
        QTest::newRow("dial-up zh") << "zh" << "100.64.1.2" << true << "100.64.1.2  \u00B7  拨号";
        // The separator belongs to the dial-up mark and not to the address, so it stays, with its
        // leading blanks, even when nothing stands before it.
        QTest::newRow("dial-up without address") << "en" << "" << true << "  \u00B7  Dial-up";
        QTest::newRow("several addresses: the first") << "en" << "10.1.1.1, 10.1.1.2" << false << "10.1.1.1";
        QTest::newRow("no address at all") << "en" << "" << false << "";
    }
    void selectionCardShowsAddressIconAndDialUpWord()
    {
        // QFETCH needs exactly the type given to addColumn for that name; a mismatch aborts the
        // test at run time, not at compile time.
        QFETCH(QString, lang);
        QFETCH(QString, ipv4);
        QFETCH(bool, ppp);
        QFETCH(QString, line);
        // The language has to be set before the card is built, because the card is not asked to
        // retranslate afterwards.
        set_language(lang);
        SelectableNicCard card(nic("Ethernet 2", ipv4.toStdString(), ppp));
        QCOMPARE(card.ip_label()->text(), line);
        QCOMPARE(card.size(), QSize(300, 96));
        // Icons are compared by name: a dial-up adapter must show CONNECT and any other one WIFI.
        const auto expected_icon = ppp ? kit::FluentIcon::CONNECT : kit::FluentIcon::WIFI;
        QCOMPARE(card.icon_widget()->icon().name(), expected_icon.icon().name());
        QVERIFY(!card.is_checked());
    }

    void selectionCardShowsLongAndHostileAliasesAsTyped_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<bool>("cut");
        QTest::newRow("markup") << "<b>Wi-Fi</b> & <img src=x>" << false;
        QTest::newRow("entity") << "LAN &lt;2&gt;" << false;
        // The text has 36 characters, so six copies make 216, far more than fits on one line of a
        // card 300 pixels wide. The markup row below repeats 15 characters 20 times for the same
        // effect.
        QTest::newRow("long") << QString(QStringLiteral("Realtek PCIe GbE Family Controller #")).repeated(6) << true;
        QTest::newRow("long markup") << QStringLiteral("<table><tr><td>").repeated(20) << true;
    }
    void selectionCardShowsLongAndHostileAliasesAsTyped()
    {
        QFETCH(QString, alias);
        QFETCH(bool, cut);
        QWidget host;
        // The host owns the card and destroys it at the end of the test.
        auto* card = new SelectableNicCard(nic(alias.toStdString()), &host);
        // What gets cut depends on the width the label really receives, so the host is made larger
        // than the card, shown, and waited for before anything is measured.
        host.resize(400, 200);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        const auto* name = static_cast<const ElidedLabel<kit::StrongBodyLabel>*>(card->name_label());
        // The label keeps two texts: text() stays the full alias, while shown_text() is what fits.
        // Tooltip and accessible name also carry the full alias, so nothing is lost when the
        // visible name is shortened.
        QCOMPARE(name->text(), alias);
        QCOMPARE(name->textFormat(), Qt::PlainText);
        QCOMPARE(card->alias(), alias);
        QCOMPARE(card->checkbox->accessibleName(), alias);
        // The card keeps its size and the name stays inside its margins.
        QCOMPARE(card->size(), QSize(300, 96));
        // QRect::right() is the last pixel inside the rectangle, and 300 - 20 leaves the right
        // margin of the card free. The measured value is printed on failure.
        QVERIFY2(name->geometry().right() <= 300 - 20, qPrintable(QString::number(name->geometry().right())));
        if (cut) {
            // The cut is at the end: without its last character, the ellipsis, the shown text must
            // be an exact beginning of the alias. The tooltip appears just in this case, since
            // otherwise it would repeat the visible name.
            const QString shown = name->shown_text();
            QVERIFY(shown.endsWith(QChar(0x2026)));
            QVERIFY(alias.startsWith(shown.chopped(1)));
            QCOMPARE(name->toolTip(), alias);
        } else {
            QCOMPARE(name->shown_text(), alias);
            QVERIFY(name->toolTip().isEmpty());
        }
    }

    void selectionCardReportsOnlyTheUsersChanges()
    {
        QWidget host;
        auto* card = new SelectableNicCard(nic("Wi-Fi"), &host);
        host.show();
        QSignalSpy toggled(card, &SelectableNicCard::toggled);

        // Setting the state from code must not emit toggled, whether or not the state changes.
        // Otherwise a page that mirrors a state decided elsewhere would report it back as a user's
        // choice.
        card->set_checked(true);
        QVERIFY(card->is_checked());
        card->set_checked(true);
        QCOMPARE(toggled.count(), 0);

        // The box was checked from code above, so the first click clears it and the signal carries
        // false.
        QTest::mouseClick(card->checkbox, Qt::LeftButton);
        QVERIFY(!card->is_checked());
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.at(0), (QVariantList{QStringLiteral("Wi-Fi"), false}));

        // The same change has to work from the keyboard: Space on the focused box checks it again
        // and is reported like a click.
        card->checkbox->setFocus();
        QTest::keyClick(card->checkbox, Qt::Key_Space);
        QVERIFY(card->is_checked());
        QCOMPARE(toggled.count(), 2);
        QCOMPARE(toggled.at(1), (QVariantList{QStringLiteral("Wi-Fi"), true}));

        // A click on the card itself, outside the box, changes nothing.
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(150, 80));
        QVERIFY(card->is_checked());
        QCOMPARE(toggled.count(), 2);
    }

    // ---- result card -----------------------------------------------------------

    void resultCardContents_data()
    {
        QTest::addColumn<DiagnosticResult>("result");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("metrics");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("badge");
        // The badge level travels as an int, so the enum needs no metatype registration of its
        // own.
        QTest::addColumn<int>("level");

        DiagnosticResult ok = diag("Ethernet");
        ok.avg_latency_ms = 23;
        ok.jitter_ms = 4;
        QTest::newRow("available") << ok << "Ethernet" << "10.0.0.2"
                                   << "Packet Loss 0%  \u00B7  Avg Latency 23ms  \u00B7  Jitter 4ms"
                                   << "Stable link, 0 packet loss, very low jitter. Safe to add to the boost pool."
                                   << "Available" << int(kit::InfoLevel::SUCCESS);

        DiagnosticResult shaky = diag("Wi-Fi", "unstable");
        shaky.loss_rate = 30;
        shaky.jitter_ms = -5;  // the probe's numbers are shown as they came
        QTest::newRow("unstable") << shaky << "Wi-Fi" << "10.0.0.2"
                                  << "Packet Loss 30%  \u00B7  Avg Latency 12ms  \u00B7  Jitter -5ms"
                                  << "Link fluctuates: packet loss or jitter is high, stutter may occur while boosting."
                                  << "Unstable" << int(kit::InfoLevel::WARNING);

        // What the worker sends when the run itself failed: no name, no numbers.
        DiagnosticResult bare;
        bare.src_ip = "10.9.9.9";
        QTest::newRow("bare record") << bare << "10.9.9.9" << "10.9.9.9"
                                     << "Packet Loss 100%  \u00B7  Avg Latency 0ms  \u00B7  Jitter 0ms"
                                     << tr_in("en", "diag_desc_unavailable") << "Unavailable"
                                     << int(kit::InfoLevel::ERROR);

        // An empty status word counts as unavailable, with the same error badge. It does not take
        // the path for unknown words tested in the next row.
        DiagnosticResult empty_status = bare;
        empty_status.status.clear();
        QTest::newRow("status left empty") << empty_status << "10.9.9.9" << "10.9.9.9"
                                           << "Packet Loss 100%  \u00B7  Avg Latency 0ms  \u00B7  Jitter 0ms"
                                           << tr_in("en", "diag_desc_unavailable") << "Unavailable"
                                           << int(kit::InfoLevel::ERROR);

        // The translation keys are formed from the status word. For "degraded" there is no text,
        // so the keys diag_desc_degraded and diag_status_degraded themselves appear, with a
        // neutral badge level. The tags must come out as typed, in the name as well as in the
        // address.
        DiagnosticResult odd = diag("<i>eth0</i>", "degraded");
        odd.ip = "<b>10.0.0.2</b>";
        QTest::newRow("unknown word, markup in names") << odd << "<i>eth0</i>" << "<b>10.0.0.2</b>"
                                                       << "Packet Loss 0%  \u00B7  Avg Latency 12ms  \u00B7  Jitter 3ms"
                                                       << "diag_desc_degraded" << "diag_status_degraded"
                                                       << int(kit::InfoLevel::INFOAMTION);
    }
    void resultCardContents()
    {
        QFETCH(DiagnosticResult, result);
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, metrics);
        QFETCH(QString, verdict);
        QFETCH(QString, badge);
        QFETCH(int, level);
        // The card is neither shown nor given a parent; its texts and its height are complete once
        // the constructor returns.
        DiagResultCard card(result);
        QCOMPARE(label_text(&card, "diagName"), name);
        QCOMPARE(label_text(&card, "diagAddress"), address);
        QCOMPARE(label_text(&card, "diagMetrics"), metrics);
        QCOMPARE(label_text(&card, "diagVerdict"), verdict);
        const auto* b = card.findChild<kit::InfoBadge*>();
        QVERIFY(b);
        QCOMPARE(b->text(), badge);
        QCOMPARE(int(b->level()), level);
        // A result without checks gets no check label at all, rather than an empty one, and the
        // card keeps the base height of 184.
        QVERIFY(!card.findChild<QLabel*>(QStringLiteral("diagChecks")));
        QCOMPARE(card.height(), 184);
        // Covers all the labels in the card, so a label added later that leaves the text format on
        // automatic fails here, even if no row puts markup into it.
        for (const QLabel* label : card.findChildren<QLabel*>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void resultCardCheckLines_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<ConfigurationCheck>("check");
        QTest::addColumn<QString>("line");
        using C = ConfigurationCheck;
        // The literal for the expected line becomes a QString here, decoded as UTF-8, which the
        // check marks and the Chinese rows depend on.
        const auto row = [](const char* tag, const char* lang, C check, const QString& line) {
            QTest::newRow(tag) << QString::fromLatin1(lang) << check << line;
        };
        // A check is written as key, level, detail and optional mode. The level picks the mark,
        // the key picks the title, and only for "metric" do these rows let the mode change the
        // wording: pass, 25 and auto give a tick, "Route Priority" and "Automatic metric 25".
        row("metric auto", "en", C{"metric", "pass", "25", "auto"}, "\u2713 Route Priority: Automatic metric 25");
        row("metric auto zh", "zh", C{"metric", "pass", " 25 ", "auto"}, "\u2713 路由优先级: 自动跃点 25");
        // Without a mode, or with one other than "auto", the metric is worded as fixed.
        row("metric without mode", "en", C{"metric", "pass", "25", std::nullopt}, "\u2713 Route Priority: Fixed metric 25");
        row("metric other mode", "en", C{"metric", "pass", "7", "manual"}, "\u2713 Route Priority: Fixed metric 7");
        // A detail made of blanks alone counts as missing, and this wins over the mode: no
        // "Automatic metric" without a number is shown.
        row("metric blank", "en", C{"metric", "warn", "  \t", "auto"},
            "\u26A0 Route Priority: Not configured or unavailable");
        row("gateway missing", "en", C{"gateway", "warn", "", std::nullopt},
            "\u26A0 Default Gateway: Not configured or unavailable");
        // The probe's note as it stands, then what it means on a line of its own.
        row("bind failed", "en", C{"source_binding", "fail", "source bind failed (ENETUNREACH)", std::nullopt},
            "\u2715 Source Binding: source bind failed (ENETUNREACH)\n"
            "Cannot send from this adapter's address (it may be down or its address changed). "
            "Refresh the adapter list and try again");
        row("bind failed zh", "zh", C{"source_binding", "fail", "source bind failed (ENETUNREACH)", std::nullopt},
            "\u2715 源地址绑定: source bind failed (ENETUNREACH)\n"
            "无法从该网卡的地址发出（网卡可能已断开或地址已变），请刷新网卡列表后重试");
        // Blanks are trimmed at both ends only; the one after the comma stays.
        row("dns trimmed", "en", C{"dns", "pass", "  10.0.0.1, 10.0.0.2 ", std::nullopt},
            "\u2713 DNS Configuration: 10.0.0.1, 10.0.0.2");
        // An unknown level gets a neutral bullet, while an empty level, in the next row, is shown
        // as a warning.
        row("unknown level", "en", C{"dns", "maybe", "10.0.0.1", std::nullopt}, "\u2022 DNS Configuration: 10.0.0.1");
        row("no level", "en", C{"dns", "", "10.0.0.1", std::nullopt}, "\u26A0 DNS Configuration: 10.0.0.1");
        // An unknown key still gets a line, titled with the untranslated key diag_check_mtu, so a
        // new kind of check is not silently dropped.
        row("unknown key", "en", C{"mtu", "pass", "1500", std::nullopt}, "\u2713 diag_check_mtu: 1500");
        row("markup detail", "en", C{"gateway", "pass", "<b>10.0.0.1</b>", std::nullopt},
            "\u2713 Default Gateway: <b>10.0.0.1</b>");
    }
    void resultCardCheckLines()
    {
        QFETCH(QString, lang);
        QFETCH(ConfigurationCheck, check);
        QFETCH(QString, line);
        set_language(lang);
        // With a single check the label's whole text is that check's line, so the comparison also
        // catches stray line breaks before or after it.
        DiagnosticResult r = diag("Ethernet");
        r.checks = {check};
        DiagResultCard card(r);
        QCOMPARE(label_text(&card, "diagChecks"), line);
        QCOMPARE(card.findChild<QLabel*>(QStringLiteral("diagChecks"))->textFormat(), Qt::PlainText);
    }

    // A check that could not run (no probe program, a probe that gave no
    // answer) says so and why; it shows no loss and no verdict on the link.
    // A probe that measured total loss still shows it.
    void aCheckThatCouldNotRunSaysWhyInsteadOfAMeasurement()
    {
        struct Case {
            const char* note;
            int sent;
            const char* metrics_key;  // nullptr: the measured metrics line
            const char* verdict_key;
            const char* badge_key;
        };
        // The first two cases sent nothing and carry a note, so the card says the check did not
        // run; the note then decides between the text for a missing program and the one for a
        // retry. The third sent 10 and has no note, so its total loss is a measurement.
        const Case cases[] = {
            {"diagnostic not found", 0, "diag_not_run", "diag_not_run_missing", "diag_status_not_run"},
            {"timeout", 0, "diag_not_run", "diag_not_run_retry", "diag_status_not_run"},
            {"", 10, nullptr, "diag_desc_unavailable", "diag_status_unavailable"},
        };
        for (const char* lang : {"zh", "en"}) {
            set_language(QString::fromLatin1(lang));
            for (const Case& c : cases) {
                // Status, loss, latency and jitter are the same in all three cases, so the card
                // can tell them apart only by sent and note.
                DiagnosticResult r = diag("Ethernet", "unavailable");
                r.loss_rate = 100;
                r.avg_latency_ms = 0;
                r.jitter_ms = 0;
                r.sent = c.sent;
                r.note = c.note;
                DiagResultCard card(r);
                const QString metrics = label_text(&card, "diagMetrics");
                if (c.metrics_key) {
                    // Comparing with tr_in() alone would also pass if the translation had lost its
                    // placeholder for the reason, as both sides would lack it. The next check
                    // therefore looks for the note itself in the text.
                    QCOMPARE(metrics, tr_in(lang, c.metrics_key, {{"reason", QString::fromLatin1(c.note)}}));
                    QVERIFY2(metrics.contains(QString::fromLatin1(c.note)), qPrintable(metrics));
                    QVERIFY2(!metrics.contains(QStringLiteral("100%")), qPrintable(metrics));
                } else {
                    QVERIFY2(metrics.contains(QStringLiteral(" 100%")), qPrintable(metrics));
                }
                QCOMPARE(label_text(&card, "diagVerdict"), tr_in(lang, c.verdict_key));
                QCOMPARE(label_text(&card, "diagBadge"), tr_in(lang, c.badge_key));
            }
        }
        set_language(QStringLiteral("en"));
        // The loop compares one translation lookup with another, so the English wording is fixed
        // here once as a literal.
        QCOMPARE(tr_in("en", "diag_not_run", {{"reason", "diagnostic not found"}}),
                 QStringLiteral("The check could not run: diagnostic not found"));
    }

    void resultCardListsEveryCheckInOrder()
    {
        DiagnosticResult r = diag("Ethernet");
        // The order is deliberately neither alphabetical nor by severity, so any sorting in the
        // card would show. The last check has the metric "0": zero is a value and must read "Fixed
        // metric 0", not count as missing.
        r.checks = {{"source_binding", "pass", "10.0.0.2", std::nullopt},
                    {"gateway", "warn", "", std::nullopt},
                    {"dns", "pass", "10.0.0.1", std::nullopt},
                    {"metric", "pass", "0", "fixed"}};
        DiagResultCard card(r);
        const auto* checks = card.findChild<QLabel*>(QStringLiteral("diagChecks"));
        QVERIFY(checks);
        // The checks share one label, separated by line breaks, so wrapping must be on for a long
        // line to fold instead of widening the card.
        QVERIFY(checks->wordWrap());
        QCOMPARE(checks->text(), QStringLiteral("\u2713 Source Binding: 10.0.0.2\n"
                                                "\u26A0 Default Gateway: Not configured or unavailable\n"
                                                "\u2713 DNS Configuration: 10.0.0.1\n"
                                                "\u2713 Route Priority: Fixed metric 0"));
    }

    void aNarrowPageKeepsEveryCardInView()
    {
        ToolsPage page;
        // Names of 120 and 300 wide letters are used because a label that asks for its full text
        // width would push the whole page wider than the window.
        page.rebuild_cards({nic(std::string(120, 'W'))}, {});
        DiagnosticResult long_name = diag(std::string(300, 'N'), "unavailable");
        long_name.checks = {{"source_binding", "fail", "source bind failed (ENETUNREACH)", std::nullopt},
                            {"gateway", "warn", "", std::nullopt},
                            {"dns", "pass", "10.0.0.1, 10.0.0.2, 10.0.0.3", std::nullopt},
                            {"metric", "pass", "25", "auto"}};
        page.add_result(long_name);
        page.add_result(diag("Wi-Fi", "unstable"));
        // Widths are final only after the page has been laid out at this size, hence showing it
        // and waiting before measuring.
        page.resize(700, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const auto* scroll = page.findChild<QScrollArea*>();
        QVERIFY(scroll && scroll->widget());
        // The content never grows wider than what the page shows (it only scrolls vertically).
        QVERIFY2(scroll->widget()->width() <= scroll->viewport()->width(),
                 qPrintable(QStringLiteral("%1 > %2").arg(scroll->widget()->width()).arg(scroll->viewport()->width())));
        // The cast is unchecked and relies on the label named diagName being an elided label. The
        // front card is the long one, as results keep their arrival order.
        const auto* name = static_cast<const ElidedLabel<kit::StrongBodyLabel>*>(
            page.result_cards().front()->findChild<QLabel*>(QStringLiteral("diagName")));
        QVERIFY(name->shown_text().endsWith(QChar(0x2026)));
        QCOMPARE(name->toolTip(), QString(300, QLatin1Char('N')));
        for (const auto* card : page.result_cards())
            QVERIFY(card->geometry().right() < scroll->viewport()->width());
    }

    // Cards already shown follow a language switch: the dial-up mark and every
    // text of a result (metrics, verdict, checks, badge).
    void cardsFollowALanguageSwitch()
    {
        ToolsPage page;
        // The alias is "PPP", but it is the true flag that makes this a dial-up adapter and brings
        // in the mark that has to be translated.
        page.rebuild_cards({nic("PPP", "100.64.0.2", true)}, {});
        DiagnosticResult result = diag("Ethernet", "unstable");
        result.checks = {{"gateway", "warn", "", std::nullopt}, {"metric", "pass", "25", std::string("auto")}};
        page.add_result(result);
        // Changing the language does not by itself reword the cards as far as this test relies on
        // it; retranslate_ui() is called after it, in this order, so that the new texts are looked
        // up in the new language.
        set_language(QStringLiteral("zh"));
        page.retranslate_ui();
        QCOMPARE(page.nic_cards().front()->ip_label()->text(), QStringLiteral("100.64.0.2  \u00B7  ") + tr_in("zh", "home_card_ppp"));
        // This pointer is used again after the second switch, so retranslate_ui() has to reword
        // the existing card in place. Rebuilding the cards would leave it dangling.
        const DiagResultCard* card = page.result_cards().front();
        QCOMPARE(label_text(card, "diagVerdict"), tr_in("zh", "diag_desc_unstable"));
        QCOMPARE(label_text(card, "diagMetrics"), tr_in("zh", "diag_metric_loss") + QStringLiteral(" 0%  \u00B7  ") +
                                                      tr_in("zh", "diag_metric_latency") + QStringLiteral(" 12ms  \u00B7  ") +
                                                      tr_in("zh", "diag_metric_jitter") + QStringLiteral(" 3ms"));
        QCOMPARE(label_text(card, "diagChecks"),
                 QStringLiteral("\u26A0 ") + tr_in("zh", "diag_check_gateway") + QStringLiteral(": ") +
                     tr_in("zh", "diag_check_missing") + QStringLiteral("\n\u2713 ") + tr_in("zh", "diag_check_metric") +
                     QStringLiteral(": ") + tr_in("zh", "diag_check_metric_auto") + QStringLiteral(" 25"));
        QCOMPARE(label_text(card, "diagBadge"), tr_in("zh", "diag_status_unstable"));
        set_language(QStringLiteral("en"));
        page.retranslate_ui();
        QCOMPARE(label_text(card, "diagVerdict"), tr_in("en", "diag_desc_unstable"));
        QCOMPARE(label_text(card, "diagBadge"), tr_in("en", "diag_status_unstable"));
    }

    // ---- page ----------------------------------------------------------------

    void pageStartsIdleAndEmpty()
    {
        ToolsPage page;
        // isVisible() is false for a child of a window that is not shown, so without this call the
        // checks on the empty texts would fail and the one on the ring would prove nothing.
        page.show();
        QCOMPARE(page.objectName(), QStringLiteral("toolsPage"));
        QVERIFY(page.start_btn->isEnabled());
        QCOMPARE(page.start_btn->text(), QStringLiteral("Start Health Check"));
        QVERIFY(!page.progress_ring->isVisible());
        QVERIFY(page.findChild<QLabel*>(QStringLiteral("nicEmptyLabel"))->isVisible());
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("nicEmptyLabel"))->text(),
                 QStringLiteral("No available adapters, click refresh to retry"));
        QVERIFY(page.findChild<QLabel*>(QStringLiteral("resultEmptyLabel"))->isVisible());
        QCOMPARE(page.refresh_btn->accessibleName(), QStringLiteral("Rescan adapters"));
    }

    void rebuildRestoresTheSelectionSilently()
    {
        ToolsPage page;
        page.show();
        // The spy is attached before the first rebuild, so restoring a selection is itself proved
        // to be silent. The result added next shows later that rebuilding the adapters leaves the
        // results alone.
        QSignalSpy checked(&page, &ToolsPage::adapter_checked);
        page.add_result(diag("Ethernet"));

        // A remembered alias with no matching card is ignored; it creates no card and does not
        // disturb the others.
        page.rebuild_cards({nic("a"), nic("b"), nic("c")}, {"b", "not-there"});
        QStringList order;
        for (const auto* card : page.nic_cards())
            order << card->alias();
        QCOMPARE(order, (QStringList{"a", "b", "c"}));
        QCOMPARE(checked_aliases(page), QStringList{"b"});
        QCOMPARE(checked.count(), 0);
        QVERIFY(!page.findChild<QLabel*>(QStringLiteral("nicEmptyLabel"))->isVisible());
        QVERIFY(page.findChild<QWidget*>(QStringLiteral("nicHost"))->isVisible());

        // The old cards leave at once and are gone once the event loop has run.
        QPointer<SelectableNicCard> old = page.nic_cards().front();
        page.rebuild_cards({}, {});
        QVERIFY(page.nic_cards().empty());
        // The old card is hidden at once but still exists, because its deletion is deferred; a
        // signal handler of that card could therefore trigger a rebuild. The QPointer turns null
        // only after the flush.
        QVERIFY(old && !old->isVisible());
        flush_deletes();
        QVERIFY(!old);
        QVERIFY(page.findChild<QLabel*>(QStringLiteral("nicEmptyLabel"))->isVisible());
        QVERIFY(!page.findChild<QWidget*>(QStringLiteral("nicHost"))->isVisible());
        QCOMPARE(page.result_cards().size(), 1);
        QCOMPARE(checked.count(), 0);

        // The rebuilt cards report the user's clicks.
        page.rebuild_cards({nic("x"), nic("y")}, {});
        // The last card is "y". A click on it must arrive as the page's own signal, which shows
        // that cards made by a later rebuild are connected too.
        QTest::mouseClick(page.nic_cards().back()->checkbox, Qt::LeftButton);
        QCOMPARE(aliases_of(checked), QStringList{"y=on"});
    }

    void selectAllAndDeselectAllReportEachChangedCard_data()
    {
        QTest::addColumn<QStringList>("checked_before");
        QTest::addColumn<bool>("select_all");
        QTest::addColumn<QStringList>("emitted");
        // Only cards whose state really changes are reported, in page order: with "b" already
        // checked, selecting all gives a=on and c=on and nothing for b.
        QTest::newRow("select all, all checked") << QStringList{"a", "b", "c"} << true << QStringList{};
        QTest::newRow("select all, some checked") << QStringList{"b"} << true << QStringList{"a=on", "c=on"};
        QTest::newRow("deselect all, three checked") << QStringList{"a", "b", "c"} << false
                                                     << QStringList{"a=off", "b=off", "c=off"};
        QTest::newRow("deselect all, none checked") << QStringList{} << false << QStringList{};
    }
    void selectAllAndDeselectAllReportEachChangedCard()
    {
        QFETCH(QStringList, checked_before);
        QFETCH(bool, select_all);
        QFETCH(QStringList, emitted);
        ToolsPage page;
        page.show();
        page.rebuild_cards({nic("a"), nic("b"), nic("c")}, checked_before);
        // Attached after the rebuild, so the spy sees just what the button click causes.
        QSignalSpy checked(&page, &ToolsPage::adapter_checked);
        // The real buttons are clicked because this is the user's path, which reports changes;
        // set_all_checked() reaches the same end state without a signal.
        QTest::mouseClick(select_all ? page.select_all_btn : page.deselect_all_btn, Qt::LeftButton);
        QCOMPARE(aliases_of(checked), emitted);
        QCOMPARE(checked_aliases(page), select_all ? QStringList({"a", "b", "c"}) : QStringList());
    }

    void mirroredChangesAreSilent()
    {
        ToolsPage page;
        page.rebuild_cards({nic("a"), nic("b")}, {"a"});
        QSignalSpy checked(&page, &ToolsPage::adapter_checked);
        // An alias that is not on the page is ignored and leaves the present selection as it was.
        page.set_card_checked(QStringLiteral("zzz"), true);
        QCOMPARE(checked_aliases(page), QStringList{"a"});
        page.set_card_checked(QStringLiteral("a"), true);
        page.set_card_checked(QStringLiteral("b"), true);
        QCOMPARE(checked_aliases(page), (QStringList{"a", "b"}));
        page.set_card_checked(QStringLiteral("a"), false);
        QCOMPARE(checked_aliases(page), QStringList{"b"});
        // Unlike the buttons, this call is silent, as the single count of zero at the end proves
        // for all the calls in this test.
        page.set_all_checked(true);
        QCOMPARE(checked_aliases(page), (QStringList{"a", "b"}));
        page.set_all_checked(false);
        QCOMPARE(checked_aliases(page), QStringList{});
        QCOMPARE(checked.count(), 0);
    }

    void twoCardsOfOneAliasFollowItTogether()
    {
        ToolsPage page;
        // The selection is kept by alias, not by card, so one remembered "dup" checks both cards
        // and one later call clears both.
        page.rebuild_cards({nic("dup", "10.0.0.2"), nic("dup", "10.0.0.3")}, {"dup"});
        QCOMPARE(checked_aliases(page), (QStringList{"dup", "dup"}));
        page.set_card_checked(QStringLiteral("dup"), false);
        QCOMPARE(checked_aliases(page), QStringList{});
        // Both leave on the next rebuild: none is left behind in the flow.
        QList<QPointer<SelectableNicCard>> old{page.nic_cards()[0], page.nic_cards()[1]};
        page.rebuild_cards({nic("new")}, {});
        flush_deletes();
        QVERIFY(!old[0] && !old[1]);
        // Counting the children of the host finds cards the page no longer lists but never
        // released, which nic_cards() could not show.
        QCOMPARE(page.findChild<QWidget*>(QStringLiteral("nicHost"))->findChildren<SelectableNicCard*>().size(), 1);
    }

    void accelerationLockHoldsAcrossRebuilds()
    {
        ToolsPage page;
        page.rebuild_cards({nic("a"), nic("b")}, {"a"});
        page.set_controls_enabled(false);
        // An initializer list needs one element type, hence the casts to the common base class.
        for (QWidget* w : {static_cast<QWidget*>(page.select_all_btn), static_cast<QWidget*>(page.deselect_all_btn),
                           static_cast<QWidget*>(page.refresh_btn)})
            QVERIFY(!w->isEnabled());
        for (const auto* card : page.nic_cards())
            QVERIFY(!card->checkbox->isEnabled());
        // The lock covers choosing and rescanning adapters; starting a health check stays
        // possible.
        QVERIFY(page.start_btn->isEnabled());

        // The page must remember the lock and apply it to new cards. "c" did not exist when the
        // controls were disabled, so a lock applied just to the existing cards would leave it
        // enabled.
        page.rebuild_cards({nic("a"), nic("b"), nic("c")}, {"a"});
        for (const auto* card : page.nic_cards())
            QVERIFY2(!card->checkbox->isEnabled(), qPrintable(card->alias()));

        page.set_controls_enabled(true);
        for (const auto* card : page.nic_cards())
            QVERIFY(card->checkbox->isEnabled());
        // Unlocking has to clear the remembered state as well, otherwise this new card would come
        // up disabled.
        page.rebuild_cards({nic("d")}, {});
        QVERIFY(page.nic_cards().front()->checkbox->isEnabled());
        QVERIFY(page.select_all_btn->isEnabled() && page.refresh_btn->isEnabled());
    }

    void buttonsOnlyAnnounceIntent()
    {
        ToolsPage page;
        page.show();
        QSignalSpy start(&page, &ToolsPage::start_clicked);
        QSignalSpy refresh(&page, &ToolsPage::refresh_clicked);
        QTest::mouseClick(page.start_btn, Qt::LeftButton);
        QTest::mouseClick(page.refresh_btn, Qt::LeftButton);
        // Each click gives exactly one signal on the matching spy; crossed connections would give
        // the wrong counts.
        QCOMPARE(start.count(), 1);
        QCOMPARE(refresh.count(), 1);
        // Starting is the main window's decision: the page stays idle.
        QVERIFY(page.start_btn->isEnabled());
        QVERIFY(!page.progress_ring->isVisible());
    }

    void runningStateAndResults()
    {
        ToolsPage page;
        page.show();
        // The label and the layout are looked up once and used through both runs, so the page must
        // keep these objects and change only what they hold.
        auto* empty = page.findChild<QLabel*>(QStringLiteral("resultEmptyLabel"));
        auto* layout = qobject_cast<QVBoxLayout*>(page.findChild<QWidget*>(QStringLiteral("resultHost"))->layout());
        QVERIFY(layout);

        page.begin_running();
        QVERIFY(!page.start_btn->isEnabled());
        QCOMPARE(page.start_btn->text(), QStringLiteral("Checking..."));
        QVERIFY(page.progress_ring->isVisible());
        // Starting does not hide the empty text; the first result does. That is why it is still
        // visible here, but stays hidden when a second run starts after earlier results.
        QVERIFY(empty->isVisible());

        page.add_result(diag("first"));
        page.add_result(diag("second", "unavailable"));
        QVERIFY(!empty->isVisible());
        QCOMPARE(page.result_cards().size(), 2);
        // Top-down in arrival order, above the trailing stretch.
        QCOMPARE(layout->itemAt(layout->count() - 1)->spacerItem() != nullptr, true);
        // Positions are counted from the end, so the test does not depend on what stands above the
        // cards. With n items the stretch is at n - 1, the second card at n - 2 and the first at n
        // - 3.
        QCOMPARE(layout->indexOf(page.result_cards()[0]), layout->count() - 3);
        QCOMPARE(layout->indexOf(page.result_cards()[1]), layout->count() - 2);
        QCOMPARE(label_text(page.result_cards()[0], "diagName"), QStringLiteral("first"));

        page.end_running();
        QVERIFY(page.start_btn->isEnabled());
        QCOMPARE(page.start_btn->text(), QStringLiteral("Start Health Check"));
        QVERIFY(!page.progress_ring->isVisible());
        QVERIFY(!empty->isVisible());

        // The next run drops the old cards at once; the area stays blank until a result comes.
        QList<QPointer<DiagResultCard>> old{page.result_cards()[0], page.result_cards()[1]};
        page.begin_running();
        QVERIFY(page.result_cards().isEmpty());
        // The card has left the layout but is not yet destroyed. These checks must come before the
        // flush, after which both pointers are null.
        QCOMPARE(layout->indexOf(old[0]), -1);
        QVERIFY(old[0] && old[1]);
        flush_deletes();
        QVERIFY(!old[0] && !old[1]);
        QVERIFY(!empty->isVisible());

        // A run that produced nothing shows the empty text; ending twice is harmless.
        page.end_running();
        page.end_running();
        // Whether the empty text returns depends on there being no cards when the run ends; the
        // earlier end, with two cards present, kept it hidden.
        QVERIFY(empty->isVisible());
        QVERIFY(page.start_btn->isEnabled());
        QVERIFY(!page.progress_ring->isVisible());
    }

    void everyControlIsNamedAndOperable_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("state");
        // Two languages and four states give eight rows, named for example "zh running".
        for (const char* lang : {"zh", "en"}) {
            for (const char* state : {"empty", "idle", "running", "locked"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(lang, state))) << lang << state;
        }
    }
    void everyControlIsNamedAndOperable()
    {
        QFETCH(QString, lang);
        QFETCH(QString, state);
        set_language(lang);
        ToolsPage page;
        if (state != QLatin1String("empty")) {
            // The checked adapter has angle brackets in its alias, so its accessible name is also
            // tested for being passed on unchanged.
            page.rebuild_cards({nic("Ethernet"), nic("PPP <1>", "100.64.0.2", true)}, {"PPP <1>"});
            page.add_result(diag("Ethernet"));
        }
        // Starting a run drops the result card added above, so this state covers adapter cards and
        // the progress ring without any result.
        if (state == QLatin1String("running"))
            page.begin_running();
        if (state == QLatin1String("locked"))
            page.set_controls_enabled(false);
        page.resize(1000, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The helper returns a list of findings for the whole page; joining them into the failure
        // message shows all of them at once instead of just the first.
        const QStringList problems = test::accessibility_problems(&page);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        QCOMPARE(page.refresh_btn->accessibleName(), tr_in(lang, "home_refresh_tip"));
        if (!page.nic_cards().empty())
            QCOMPARE(page.nic_cards().back()->checkbox->accessibleName(), QStringLiteral("PPP <1>"));
    }

    void retranslationDuringARunRewordsTheRunningText()
    {
        ToolsPage page;
        // The run must begin before the result is added, since begin_running() clears the results
        // already there.
        page.begin_running();
        page.add_result(diag("Ethernet"));
        set_language(QStringLiteral("zh"));
        page.retranslate_ui();
        // The button has two texts, and retranslation must choose by the running state; always
        // using the start text would offer a start while the button is disabled.
        QCOMPARE(page.start_btn->text(), tr_in("zh", "tools_running"));
        QVERIFY(!page.start_btn->isEnabled());
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("toolsTitle"))->text(), tr_in("zh", "tools_title"));
        QCOMPARE(page.select_all_btn->text(), tr_in("zh", "home_select_all"));
        QCOMPARE(page.deselect_all_btn->text(), tr_in("zh", "home_deselect_all"));
        QCOMPARE(page.refresh_btn->toolTip(), tr_in("zh", "home_refresh_tip"));
        QCOMPARE(page.refresh_btn->accessibleName(), tr_in("zh", "home_refresh_tip"));
        // Both empty texts are translated whether or not they are on display, so they are right
        // when they appear later.
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("nicEmptyLabel"))->text(), tr_in("zh", "home_no_adapters"));
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("resultEmptyLabel"))->text(), tr_in("zh", "tools_no_result"));
        QCOMPARE(label_text(page.result_cards().front(), "diagMetrics"),
                 tr_in("zh", "diag_metric_loss") + QStringLiteral(" 0%  \u00B7  ") + tr_in("zh", "diag_metric_latency") +
                     QStringLiteral(" 12ms  \u00B7  ") + tr_in("zh", "diag_metric_jitter") + QStringLiteral(" 3ms"));
        page.end_running();
        // Ending the run sets the start text in the language chosen during the run, not in the one
        // the page was built with.
        QCOMPARE(page.start_btn->text(), tr_in("zh", "tools_start"));
    }
};

int main(int argc, char** argv)
{
    return brinova::test::run_qtest_in_temporary_home<ToolsPageTest>(argc, argv);
}

#include "tools_page_qtest.moc"
