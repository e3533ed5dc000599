// The main window, Form1: seven buttons and the status label.
#ifndef RWRF_H
#define RWRF_H

#include "ui_rwrf.h"

#include <QWidget>

#include <optional>
#include <string>

namespace reader {
struct Outcome;
}

// The window's controls come from rwrf.ui, in this order: butWr, butRD,
// lstexesta, butExit, butBeep, butClose, butOpen, Button1. The window holds
// no reader state of its own: each handler runs a reader operation and shows
// what it hands back.
class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);

    void FormClose();
    void butWrClick();
    void butRDClick();
    void butOpenClick();
    void butExitClick();
    void butBeepClick();
    void butCloseClick();
    void Button1Click();

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void display(const reader::Outcome &outcome);
    void fitOuterSize();

    QSize m_outerSize;  // the size the window should have, frame included
    bool m_fitted = false;
};

#endif  // RWRF_H
