// The window's command box, and what it says of the configuration files:
// the lines left out and the files not read, under the summary, with the
// commands that fix them.
#include "setupwindow.h"

#include "configwords.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <cstdlib>

using portsetup::Fix;

namespace {

QString text(const std::string &s) { return QString::fromStdString(s); }

const char kConfigurationWhy[] = "To have the reader library read its configuration, in a terminal:";

}  // namespace

void SetupWindow::showCommands(const QString &why, const Fix &fix)
{
    QStringList lines;
    for (const std::string &c : fix.commands)
        lines += text(c);
    showText(why, lines.join('\n'));
}

void SetupWindow::showText(const QString &why, const QString &lines)
{
    m_commandsLabel->setText(why);
    m_commands->setPlainText(lines);
    // Every line in sight, and the scroll bar a long one brings.
    const int rows = static_cast<int>(lines.count('\n')) + 1;
    m_commands->setFixedHeight(rows * m_commands->fontMetrics().lineSpacing() + 2 * m_commands->frameWidth() +
                               static_cast<int>(m_commands->document()->documentMargin() * 2) +
                               m_commands->horizontalScrollBar()->sizeHint().height());
    m_commandsLabel->show();
    m_commands->show();
    m_copy->show();
}

QLabel *SetupWindow::configurationLabel()
{
    auto *label = new QLabel;
    label->setObjectName("configuration");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->hide();
    return label;
}

void SetupWindow::showConfiguration()
{
    std::vector<rfdll::SettingsFile> files;
    for (const std::string &path : rfdll::settingsFiles())
        files.push_back(rfdll::readSettingsFile(path));
    const rfdll::Settings settings =
        rfdll::settingsFrom(files, [](const char *name) { return static_cast<const char *>(std::getenv(name)); });
    const portsetup::ConfigNotes notes = portsetup::configNotes(files, settings);
    QStringList lines;
    for (const std::string &line : notes.lines)
        lines += text(line);
    m_configurationCommands.clear();
    for (const std::string &command : notes.commands)
        m_configurationCommands += text(command);
    const QString shown = lines.join('\n');
    m_configuration->setText(shown);
    // Named for a screen reader as what it is, and read in full.
    m_configuration->setAccessibleName("Configuration: " + shown);
    m_configuration->setVisible(!lines.isEmpty());
    showConfigurationCommands();
}

void SetupWindow::showConfigurationCommands()
{
    // A port's fix, once shown, keeps the box until the selection changes.
    const bool boxIsOurs = m_commands->isHidden() || m_commandsLabel->text() == kConfigurationWhy;
    if (!boxIsOurs)
        return;
    if (!m_configurationCommands.isEmpty()) {
        showText(kConfigurationWhy, m_configurationCommands.join('\n'));
        return;
    }
    m_commandsLabel->hide();
    m_commands->hide();
    m_copy->hide();
}
