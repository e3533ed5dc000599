// The main window, Form1: seven buttons and the status label.
#ifndef RWRF_H
#define RWRF_H

#include "formcore.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace Ui {
class TForm1;
}

// The window's controls come from rwrf.ui, in this order: butWr, butRD,
// lstexesta, butExit, butBeep, butClose, butOpen, Button1. What the buttons
// do is the window-neutral core's (formcore.h); the window holds no reader
// state of its own.
class TForm1 : public QWidget, private form::Window {
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The form's controls, by their names in rwrf.ui.
    QPushButton *butWr, *butRD, *butExit, *butBeep, *butClose, *butOpen, *Button1;
    QLabel *lstexesta;

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void setStatus(const std::string &text) override;
    void setButtonEnabled(std::string_view button, bool enabled) override;
    void requestClose() override;
    void showError(const std::string &message) override;

    void fitOuterSize();

    std::unique_ptr<Ui::TForm1> m_ui;
    QSize m_outerSize;  // the size the window should have, frame included
    bool m_fitted = false;
};

#endif  // RWRF_H
