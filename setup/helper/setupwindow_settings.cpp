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

// setUserSetting writes the key, or removes it when value is empty, and fills why when it fails.
// The outcome is kept in m_fixDone so it is still said over the survey that follows. showSettings
// then sets the buttons from the file as it now is.
bool SetupWindow::setSetting(const std::string &key, const std::optional<std::string> &value, const QString &done)
{
    std::string why;
    const bool ok = portsetup::setUserSetting(m_context.userConfig, key, value, why);
    // Said until the next action, over the survey that follows it.
    m_fixDone = ok ? done : "Not changed: " + text(portsetup::printable(why));
    say(m_fixDone);
    showSettings();
    return ok;
}

void SetupWindow::useOnlyThisPort()
{
    const int row = m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1;
    if (row < 0 || static_cast<std::size_t>(row) >= m_ports.size())
        return;
    const Port &port = m_ports[static_cast<std::size_t>(row)];
    // The ports setting is a ":"-separated list, so a path holding ":" cannot be stored. The path
    // stablePath gives is preferred, then the port's own path. For example, if the stable path has
    // a ":" but the port's path is /dev/ttyUSB0, then /dev/ttyUSB0 is written. If both have one,
    // nothing is written.
    std::string path = portsetup::stablePath(port.report.path);
    if (path.find(':') != std::string::npos)
        path = port.report.path;
    if (path.find(':') != std::string::npos) {
        say("Not changed: a port whose name has a \":\" in it cannot be listed.");
        return;
    }
    const QString shown = text(portsetup::printable(path));
    // The ports are surveyed again only when the file really changed, so the list shows what the
    // library will now try.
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
    // Nothing is done when the box already agrees with the file. The trace counts as kept only
    // when the file's value equals traceFile exactly, so a trace set to any other path reads as
    // off.
    if (on == (current == m_context.traceFile))
        return;
    if (on) {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::path(m_context.traceFile).parent_path();
        // The folder is made only when it is missing, and is limited to its owner only when this
        // call made it. A folder that already exists keeps its permissions. An error from either
        // call leaves the setting unchanged.
        if (!std::filesystem::is_directory(folder, ec) && std::filesystem::create_directories(folder, ec))
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);  // the trace is yours alone
        if (ec) {
            say("Not changed: cannot make " + text(portsetup::printable(folder.string())) + ": " + text(ec.message()));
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
    // An empty userConfig path means there is no file to write. Both buttons and the trace box
    // then stay off.
    const bool writable = !m_context.userConfig.empty();
    const std::optional<std::string> ports =
        writable ? portsetup::userSetting(m_context.userConfig, "ports") : std::nullopt;
    const int row = m_list && m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1;
    bool readerHere = false;
    if (row >= 0 && static_cast<std::size_t>(row) < m_ports.size()) {
        const Port &p = m_ports[static_cast<std::size_t>(row)];
        // "Use only this port" needs a selected row on which the survey found a serial reader or a
        // PN532, and not an NFC one.
        readerHere = !p.nfc && (p.report.state == PortState::Reader || p.report.state == PortState::Pn532);
    }
    // A port list in the environment wins over the file: what the two
    // buttons would write would change nothing.
    const bool overridden = !m_context.portsOverride.empty();
    m_onlyThis->setEnabled(writable && readerHere && !overridden);
    // "Try every port" is offered only when the file lists ports, since removing a key that is not
    // there changes nothing.
    m_everyPort->setEnabled(writable && ports.has_value() && !overridden);
    const QString why = overridden ? text(m_context.portsOverride) +
                                         " is set, and its ports are tried instead of those of the file: unset it "
                                         "for this to count"
                                   : QString();
    m_onlyThis->setToolTip(overridden ? why : "\"Connet Reader\" tries this port alone from now on");
    m_everyPort->setToolTip(why);
    m_onlyThis->setAccessibleDescription(why);
    m_everyPort->setAccessibleDescription(why);
    if (overridden) {
        m_onlyThis->setText("&Use only this port (" + text(m_context.portsOverride) + " decides)");
        m_everyPort->setText("&Try every port (" + text(m_context.portsOverride) + " decides)");
    }
    // The blocker keeps setChecked from emitting the box's signals, so setting it from the file is
    // not taken as the user's change.
    const QSignalBlocker quiet(m_keepTrace);
    m_keepTrace->setChecked(writable && portsetup::userSetting(m_context.userConfig, "trace") == m_context.traceFile);
}

std::string SetupWindow::reportText() const
{
    return portsetup::report(portsetup::gatherReport(m_ports, m_listSource.toStdString()), m_context);
}

void SetupWindow::saveReport()
{
    // The last fix's words stop being said: saving a report is the next action.
    m_fixDone.clear();
    const QString path = m_chooseFile();
    if (path.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces path only on commit. A failed or short
    // write therefore leaves any earlier file at path as it was.
    QSaveFile file(path);
    const std::string report = reportText();
    if (!file.open(QIODevice::WriteOnly) || file.write(report.data(), qint64(report.size())) != qint64(report.size()) ||
        !file.commit()) {
        say("The report could not be saved: " + file.errorString());
        return;
    }
    say("The report is saved in " + path + ".");
}
