#include "utils/process_list_worker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <array>

using namespace brinova;

TEST(ProcessList, TasklistCsvTable)
{
    struct Case { const char* text; QStringList expected; };
    const std::array cases{
        Case{"", {}},
        Case{"\"a.exe\",\"1\"\r\n\"a.exe\",\"2\"\r\n\"a.exe\",\"3\"\r\n", {"a.exe"}},
        Case{"\"Zed.exe\",\"1\"\n\"alpha.exe\",\"2\"\n\"beta.EXE\",\"3\"\n\"ALPHA.exe\",\"4\"\n",
             {"ALPHA.exe", "alpha.exe", "beta.EXE", "Zed.exe"}},
        Case{"\"System Idle Process\",\"0\"\n\"System\",\"4\"\n\"x.exe.bak\",\"5\"\n\"noext\",\"6\"\n", {}},
        Case{"\"C:\\bin\\a.exe\",\"1\"\n\"d:x.exe\",\"2\"\n\"ok.exe\",\"3\"\n", {"ok.exe"}},
        Case{"\n\r\n  \"spaced.exe\" ,\"1\",\"1,024 K\"\n", {"spaced.exe"}},
        Case{"\"q\"\"uote.exe\",\"1\"\nINFO: No tasks are running\n", {"q\"uote.exe"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_parse_tasklist_csv(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(ProcessList, DecodingChain)
{
    struct Case { QByteArray raw; QString expected; };
    const std::array cases{
        Case{QByteArray("\xe4\xb8\xad.exe"), QString::fromUtf8("\xe4\xb8\xad.exe")},  // UTF-8
        Case{QByteArray("\xd6\xd0\xce\xc4.exe"), QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87.exe")},  // GBK
        Case{QByteArray("plain"), QStringLiteral("plain")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_decode_process_output(c.raw), c.expected);
    // Nothing fits: UTF-8 with replacement characters, never a failure.
    const QString lossy = _decode_process_output(QByteArray("a\x81 b"));
    EXPECT_TRUE(lossy.startsWith(u'a'));
    EXPECT_TRUE(lossy.contains(QChar(0xFFFD)));
}

TEST(ProcessList, WorkerListsThisTestProgram)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    ProcessListWorker worker;
    QSignalSpy ready(&worker, &ProcessListWorker::result_ready);
    QSignalSpy failed(&worker, &ProcessListWorker::failed);
    worker.start();
    ASSERT_TRUE(worker.wait(10000));
    QCoreApplication::processEvents();
    ASSERT_EQ(failed.count(), 0);
    ASSERT_EQ(ready.count(), 1);
    const auto names = ready.at(0).at(0).toStringList();
    EXPECT_TRUE(names.contains(QStringLiteral("test_utils_process_list_worker_test"))) << names.join(',').toStdString();
    for (const auto& n : names)
        EXPECT_FALSE(n.contains(u'/'));
}
