// The window's "Test this reader": run on a thread of its own, as a survey
// is, with each step's outcome shown in the command box.
#include "setupwindow.h"

#include "readertest.h"

#include <QLabel>
#include <QPushButton>
#include <QThread>

using portsetup::Port;

// A port whose holder is "rwrf" still gets a button, but disabled and with a tooltip on how to
// free it. Any other port gets one only when portsetup::testable accepts it.
QPushButton *SetupWindow::testButton(const Port &port)
{
    const bool byRwrf = port.report.state == rfdll::PortState::Held && portsetup::holderProgram(port) == "rwrf";
    if (!portsetup::testable(port) && !byRwrf)
        return nullptr;
    auto *button = new QPushButton("T&est this reader");
    button->setObjectName("testReader");
    if (byRwrf) {
        // Never while the program has the port: it talks to the reader.
        button->setEnabled(false);
        button->setToolTip("rwrf has this port: close its connection (Disconnect Reader), then Check again to test "
                           "the reader here");
        button->setAccessibleDescription(button->toolTip());
        return button;
    }
    button->setToolTip(port.nfc || port.report.state == rfdll::PortState::Pn532
                           ? "Field on, a few seconds for a card held to the reader (its UID, ATQA and SAK), field off"
                           : "Power on, a beep, the card where the reader reads one, power off");
    // The click keeps the port's index, not a pointer into m_ports, because the list can be
    // replaced before the click. The handler does nothing while a test runs or when the index is
    // past the current list.
    const std::size_t row = port.index;
    connect(button, &QPushButton::clicked, this, [this, button, row] {
        if (m_testing || row >= m_ports.size())
            return;
        m_testing = true;
        m_fixDone.clear();
        button->setEnabled(false);
        say(m_ports[row].nfc || m_ports[row].report.state == rfdll::PortState::Pn532
                ? "Testing the reader: hold a card to it now…"
                : "Testing the reader…");
        auto result = std::make_shared<portsetup::ReaderTest>();
        const std::string path = m_ports[row].report.path;
        // The thread works on its own copies of the port and the context and writes only into the
        // shared result. The finished handler reads that result on the window's thread, after the
        // run has ended.
        QThread *thread = QThread::create(
            [result, port = m_ports[row], context = m_context] { *result = portsetup::testReader(port, context); });
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        connect(thread, &QThread::finished, this, [this, result, path] {
            m_testing = false;
            QStringList lines;
            for (const portsetup::TestStep &s : result->steps)
                lines += QString::fromStdString(s.what + ": " + s.outcome);
            if (!lines.isEmpty())
                showText(QString::fromStdString("The test of " + portsetup::printable(path) + ", step by step:"),
                         lines.join('\n'));
            // The verdict also goes into m_fixDone, so it stays said like a fix's outcome until
            // the next action.
            say(m_fixDone = QString::fromStdString(result->verdict));
            emit readerTested();
            // The button is found again by its object name rather than through the captured
            // pointer, so whichever "testReader" child exists now is the one enabled.
            if (QPushButton *again = findChild<QPushButton *>("testReader"))
                again->setEnabled(true);
        });
        thread->start();
    });
    return button;
}
