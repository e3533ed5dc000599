// The window's buttons that change the user's configuration (the port to
// use, the trace) and save the report.
#include "setupwindow.h"

#include "supportreport.h"
#include "userconfig.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QTreeWidget>

#include <filesystem>

using portsetup::Port;
using rfdll::PortState;

namespace {

QString text(const std::string &s) { return QString::fromStdString(s); }

}  // namespace

bool SetupWindow::setSetting(const std::string &key, const std::optional<std::string> &value, const QString &done)
{
    std::string why;
    const bool ok = portsetup::setUserSetting(m_context.userConfig, key, value, why);
    m_status->setText(ok ? done : "Not changed: " + text(portsetup::printable(why)));
    showSettings();
    return ok;
}

void SetupWindow::useOnlyThisPort()
{
    const int row = m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1;
    if (row < 0 || static_cast<std::size_t>(row) >= m_ports.size())
        return;
    const Port &port = m_ports[static_cast<std::size_t>(row)];
    std::string path = portsetup::stablePath(port.report.path);
    if (path.find(':') != std::string::npos)
        path = port.report.path;
    if (path.find(':') != std::string::npos) {
        m_status->setText("Not changed: a port whose name has a \":\" in it cannot be listed.");
        return;
    }
    const QString shown = text(portsetup::printable(path));
    if (setSetting("ports", path,
                   "\"Connet Reader\" tries " + shown + " alone from now on (" +
                       text(portsetup::printable(m_context.userConfig)) + ")."))
        checkAgain();
}

void SetupWindow::tryEveryPort()
{
    if (setSetting("ports", std::nullopt, "\"Connet Reader\" tries every port again."))
        checkAgain();
}

void SetupWindow::keepTrace(bool on)
{
    const std::optional<std::string> current = portsetup::userSetting(m_context.userConfig, "trace");
    if (on == (current == m_context.traceFile))
        return;
    if (on) {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::path(m_context.traceFile).parent_path();
        if (!std::filesystem::is_directory(folder, ec) && std::filesystem::create_directories(folder, ec))
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);  // the trace is yours alone
        if (ec) {
            m_status->setText("Not changed: cannot make " + text(portsetup::printable(folder.string())) + ": " +
                              text(ec.message()));
            showSettings();
            return;
        }
    }
    const QString file = text(portsetup::printable(m_context.traceFile));
    setSetting("trace", on ? std::optional<std::string>(m_context.traceFile) : std::nullopt,
               on ? "The reader library keeps a trace in " + file + " from the next connect on (1 MiB at most)."
                  : "No trace from the next connect on.");
}

void SetupWindow::showSettings()
{
    const bool writable = !m_context.userConfig.empty();
    const std::optional<std::string> ports =
        writable ? portsetup::userSetting(m_context.userConfig, "ports") : std::nullopt;
    const int row = m_list && m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1;
    bool readerHere = false;
    if (row >= 0 && static_cast<std::size_t>(row) < m_ports.size()) {
        const Port &p = m_ports[static_cast<std::size_t>(row)];
        readerHere = !p.nfc && (p.report.state == PortState::Reader || p.report.state == PortState::Pn532);
    }
    m_onlyThis->setEnabled(writable && readerHere);
    m_everyPort->setEnabled(writable && ports.has_value());
    const QSignalBlocker quiet(m_keepTrace);
    m_keepTrace->setChecked(writable && portsetup::userSetting(m_context.userConfig, "trace") == m_context.traceFile);
}

std::string SetupWindow::reportText() const
{
    return portsetup::report(portsetup::gatherReport(m_ports, m_listSource.toStdString()), m_context);
}

void SetupWindow::saveReport()
{
    const QString path = m_chooseFile();
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    const std::string report = reportText();
    if (!file.open(QIODevice::WriteOnly) || file.write(report.data(), qint64(report.size())) != qint64(report.size()) ||
        !file.commit()) {
        m_status->setText("The report could not be saved: " + file.errorString());
        return;
    }
    m_status->setText("The report is saved in " + path + ".");
}
