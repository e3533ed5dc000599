#include "rwrf.h"

#include "driversetup.h"
#include "readerops.h"

#include <QCloseEvent>
#include <QWindow>

TForm1::TForm1(QWidget *parent) : QWidget(parent)
{
    setupUi(this);
    // The stored layout gives the outer size and where the window opens.
    m_outerSize = size();
    move(property("formLeft").toInt(), property("formTop").toInt());

    connect(butWr, &QPushButton::clicked, this, &TForm1::butWrClick);
    connect(butRD, &QPushButton::clicked, this, &TForm1::butRDClick);
    connect(butOpen, &QPushButton::clicked, this, &TForm1::butOpenClick);
    connect(butExit, &QPushButton::clicked, this, &TForm1::butExitClick);
    connect(butBeep, &QPushButton::clicked, this, &TForm1::butBeepClick);
    connect(butClose, &QPushButton::clicked, this, &TForm1::butCloseClick);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
}

void TForm1::display(const reader::Outcome &outcome)
{
    if (outcome.status)
        lstexesta->setText(QString::fromLocal8Bit(*outcome.status));
    if (outcome.buttons != reader::DeviceButtons::Unchanged) {
        const bool enable = outcome.buttons == reader::DeviceButtons::Enable;
        for (QPushButton *button : {butWr, butRD, butBeep})
            button->setEnabled(enable);
    }
}

void TForm1::butOpenClick() { display(reader::connect()); }
void TForm1::butWrClick() { display(reader::powerOn()); }
void TForm1::butRDClick() { display(reader::powerOff()); }
void TForm1::butBeepClick() { display(reader::beep()); }
void TForm1::butCloseClick() { display(reader::disconnect()); }
void TForm1::butExitClick() { close(); }
void TForm1::Button1Click() { setup::launchDriverSetup(); }
void TForm1::FormClose() { reader::release(); }

void TForm1::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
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
