#include "rwrf.h"

#include "application.h"
#include "ui_rwrf.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QWindow>

namespace {

QString nameOf(std::string_view name) { return QString::fromUtf8(name.data(), qsizetype(name.size())); }

// The window is a frame to a screen reader, as a main window is, not the
// "filler" a plain widget is.
QAccessibleInterface *asFrame(const QString &className, QObject *object)
{
    if (className == QLatin1String("TForm1") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

// The status line's text, or its name while that is blank (before a
// connect): a screen reader reads a label's name.
void nameStatus(QLabel *status)
{
    status->setAccessibleName(status->text().trimmed().isEmpty() ? QStringLiteral("Status") : QString());
}

}  // namespace

TForm1::TForm1(QWidget *parent) : QWidget(parent), m_ui(std::make_unique<Ui::TForm1>())
{
    static const bool framed = (QAccessible::installFactory(asFrame), true);
    Q_UNUSED(framed);
    m_ui->setupUi(this);
    butWr = m_ui->butWr;
    butRD = m_ui->butRD;
    butExit = m_ui->butExit;
    butBeep = m_ui->butBeep;
    butClose = m_ui->butClose;
    butOpen = m_ui->butOpen;
    Button1 = m_ui->Button1;
    lstexesta = m_ui->lstexesta;
    nameStatus(lstexesta);

    // The stored layout gives the outer size and where the window opens.
    m_outerSize = size();
    move(property("formLeft").toInt(), property("formTop").toInt());

    for (const form::Command &command : form::commands())
        connect(findChild<QPushButton *>(nameOf(command.button)), &QPushButton::clicked, this,
                [this, &command] { form::click(*this, command); });
}

TForm1::~TForm1() = default;

void TForm1::setStatus(const std::string &text)
{
    lstexesta->setText(QString::fromLocal8Bit(text));
    nameStatus(lstexesta);
}

void TForm1::setButtonEnabled(std::string_view button, bool enabled)
{
    findChild<QPushButton *>(nameOf(button))->setEnabled(enabled);
}

void TForm1::requestClose() { close(); }

void TForm1::showError(const std::string &message) { showErrorBox(QString::fromLocal8Bit(message)); }

// FormClose runs here, for every way of closing; if it fails, the window
// stays open.
void TForm1::closeEvent(QCloseEvent *event)
{
    if (form::formClose(*this))
        event->accept();
    else
        event->ignore();
}

// The stored size is the outer size. Once a window manager has put a frame
// around the window, shrink the inside so that the whole keeps that size.
void TForm1::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    fitOuterSize();
}

void TForm1::fitOuterSize()
{
    if (m_fitted || !windowHandle())
        return;
    const QMargins frame = windowHandle()->frameMargins();
    if (frame.isNull())
        return;
    m_fitted = true;
    resize(m_outerSize.shrunkBy(frame));
}
