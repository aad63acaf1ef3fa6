#pragma once

#include <QApplication>
#include <QtTest>

#include "private_network.h"

// QTEST_MAIN for suites whose window may open camera links: whatever a batch
// tries to reach stays inside the process's own network namespace. Qt's own
// event dispatcher replaces GLib's: GLib hands memory between Qt's threads
// under locks ThreadSanitizer cannot see, which buried the reports that
// matter under ones about GLib's internals.
#define QUELT_QTEST_MAIN_PRIVATE_NETWORK(TestClass)                                                \
    int main(int argc, char** argv) {                                                              \
        quelt::test::enterPrivateNetwork(argc, argv);                                              \
        qputenv("QT_NO_GLIB", "1");                                                                \
        QApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
