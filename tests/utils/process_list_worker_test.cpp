/*
 * Checks the process list in two steps: first _filter_process_names as a plain function over a
 * table of name lists, then ProcessListWorker as a running thread whose result_ready and failed
 * signals are recorded by spies. The second test needs a QCoreApplication before the worker
 * exists.
 */
#include "utils/process_list_worker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <array>

using namespace brinova;

TEST(ProcessList, NamesAreTrimmedFilteredKeptOnceAndSortedWithoutCase)
{
    struct Case { QStringList names; QStringList expected; };
    // Names that differ only in case both stay, and such a tie puts ALPHA before alpha although
    // alpha came first. Surrounding quotes go, an inner one stays.
    const std::array cases{
        Case{{}, {}},
        Case{{"a.exe", "a.exe", "a.exe"}, {"a.exe"}},
        Case{{"Zed", "alpha", "beta.EXE", "ALPHA"}, {"ALPHA", "alpha", "beta.EXE", "Zed"}},
        // No name a rule could not carry: paths, drive letters.
        Case{{"C:\\bin\\a.exe", "d:x.exe", "/usr/bin/x", "ok"}, {"ok"}},
        Case{{"  spaced ", "\"quoted\"", "", "   "}, {"quoted", "spaced"}},
        Case{{"q\"uote"}, {"q\"uote"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_filter_process_names(c.names), c.expected) << c.names.join(',').toStdString();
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
    // wait() blocks without running this thread's event loop, so events still queued for it are
    // handled before the signals are counted.
    QCoreApplication::processEvents();
    ASSERT_EQ(failed.count(), 0);
    ASSERT_EQ(ready.count(), 1);
    const auto names = ready.at(0).at(0).toStringList();
    // At 35 characters the name is longer than the 15 Linux keeps in a process's comm, so a list
    // built from comm alone would fail here.
    EXPECT_TRUE(names.contains(QStringLiteral("test_utils_process_list_worker_test"))) << names.join(',').toStdString();
    for (const auto& n : names)
        EXPECT_FALSE(n.contains(u'/'));
}
