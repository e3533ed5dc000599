// The setup helper's window: every port the reader library would try, what
// became of it, and the fixes that apply, each done only once the user has
// agreed to it.
#ifndef PORTSETUP_SETUPWINDOW_H
#define PORTSETUP_SETUPWINDOW_H

#include "portwords.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

class QCheckBox;
class QLabel;
class QSocketNotifier;
class QTimer;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;
class QTreeWidget;

class SetupWindow : public QWidget {
    Q_OBJECT
public:
    // Runs on a thread of its own: the ports and their states.
    using Surveyor = std::function<std::vector<portsetup::Port>()>;
    // Asks the user; true when they agree. A message box unless replaced.
    using Confirm = std::function<bool(const QString &question)>;
    // The file to save the report to, or empty. A file dialog unless replaced.
    using ChooseFile = std::function<QString()>;

    SetupWindow(portsetup::Context context, Surveyor surveyor, QString listSource, QWidget *parent = nullptr);
    ~SetupWindow() override;

    void setConfirm(Confirm confirm) { m_confirm = std::move(confirm); }
    void setChooseFile(ChooseFile choose) { m_chooseFile = std::move(choose); }
    // The report "Save report…" saves: the survey shown, the configuration
    // in force, the trace's last lines.
    std::string reportText() const;
    bool surveying() const { return m_surveying; }
    const std::vector<portsetup::Port> &ports() const { return m_ports; }

public slots:
    void checkAgain();  // surveys the ports again

signals:
    void surveyed();                 // the list shows a new survey
    void fixFinished(bool success);  // a fix run through pkexec has ended
    void readerTested();             // "Test this reader" has shown how it went

private:
    void showSurvey(std::vector<portsetup::Port> ports);
    void selectionChanged();
    // fix is a copy: a survey that ends while the question is open replaces
    // the ports and their fixes.
    void apply(portsetup::Fix fix);
    void showCommands(const QString &why, const portsetup::Fix &fix);
    // why above lines in the command box, with its Copy button.
    void showText(const QString &why, const QString &lines);
    void pkexecOutput();
    void pkexecEnded(const portsetup::PkexecRun &run);
    // Sets or removes a key of the user's configuration file, and says so.
    bool setSetting(const std::string &key, const std::optional<std::string> &value, const QString &done);
    void useOnlyThisPort();
    void tryEveryPort();
    void keepTrace(bool on);
    void saveReport();
    void showSettings();
    // Each configuration line left out and file not read, with why and the
    // fix, under the summary; the commands of the fixes in the command box
    // while no fix of a port is shown there.
    QLabel *configurationLabel();
    void showConfiguration();
    void showConfigurationCommands();
    // status, after what the fix just done says, until the survey that
    // follows it is shown.
    QString afterFix(const QString &status) const;
    void say(const QString &status);  // on the status line
    // "Test this reader" for port, or nothing where it has no reader; not
    // enabled while rwrf has the port.
    QPushButton *testButton(const portsetup::Port &port);

    portsetup::Context m_context;
    Surveyor m_surveyor;
    Confirm m_confirm;
    ChooseFile m_chooseFile;
    QString m_listSource;
    bool m_surveying = false;
    bool m_testing = false;
    std::vector<portsetup::Port> m_ports;

    QLabel *m_intro;
    QTreeWidget *m_list;
    QLabel *m_details;
    QHBoxLayout *m_fixes;
    QLabel *m_commandsLabel;
    QPlainTextEdit *m_commands;
    QPushButton *m_copy;
    QLabel *m_status;
    QLabel *m_configuration;
    QStringList m_configurationCommands;
    QPushButton *m_checkAgain;
    QPushButton *m_onlyThis;
    QPushButton *m_everyPort;
    QCheckBox *m_keepTrace;
    // The privileged step while it runs: pkexec's pid, its output, and
    // what to show when it has ended.
    pid_t m_pid = -1;
    QSocketNotifier *m_outputNotifier = nullptr;
    int m_outputFd = -1;
    std::string m_output;
    QTimer *m_reaper = nullptr;
    portsetup::Fix m_runningFix;
    QString m_fixDone;  // what the last fix says once done (log out and in again, ...)
};

#endif  // PORTSETUP_SETUPWINDOW_H
