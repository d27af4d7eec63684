// The routing-rule backup's file dialog: Qt's own, in the interface language,
// opened where it was asked to start.
#include "ui/backup_file_dialog.h"

#include "support/qtest_main.h"
#include "ui/i18n.h"
#include "ui/interface_language.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace brinova;

namespace {

QStringList words_of(const QFileDialog& dialog)
{
    QStringList words;
    for (const QPushButton* button : dialog.findChildren<QPushButton*>())
        words << button->text();
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        words << label->text();
    return words;
}

bool has_chinese(const QStringList& words)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return std::any_of(words.begin(), words.end(), [](const QString& w) { return han.match(w).hasMatch(); });
}

}  // namespace

class BackupFileDialogTest : public QObject {
    Q_OBJECT

private slots:
    void speaksTheInterfaceLanguageAndStartsWhereAsked()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString proposed = folder.filePath(QStringLiteral("brinova-routing-rules.json"));
        for (const char* lang : {"en", "zh", "en"}) {
            set_language(QString::fromLatin1(lang));
            apply_interface_language(QString::fromLatin1(lang));
            for (const auto mode : {QFileDialog::AcceptSave, QFileDialog::AcceptOpen}) {
                const auto dialog = make_backup_file_dialog(nullptr, QStringLiteral("caption"),
                                                            mode == QFileDialog::AcceptSave ? proposed : folder.path(),
                                                            tr("routing_backup_file_filter"), mode);
                // Qt's own dialog: a desktop portal would speak the session's language.
                QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
                QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(folder.path()).canonicalPath());
                const auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                // The save dialog proposes the file name; the open dialog has nothing typed in.
                QCOMPARE(name->text(), mode == QFileDialog::AcceptSave ? QStringLiteral("brinova-routing-rules.json") : QString());
                QCOMPARE(has_chinese(words_of(*dialog)), QLatin1String(lang) == QLatin1String("zh"));
            }
        }
    }
};

int main(int argc, char** argv)
{
    return brinova::test::run_qtest_in_temporary_home<BackupFileDialogTest>(argc, argv);
}

#include "backup_file_dialog_qtest.moc"
