#pragma once

#include <QCheckBox>

// A check box that reports the release of any mouse button over it, after
// the box has done its own work: a left click has already toggled the tick.
//
// A toggle made without the mouse, by the space bar or by an assistive
// technology's toggle action, is reported too, once, by toggledWithoutMouse():
// an operator who cannot use a mouse must still be able to switch. States
// shown with showChecked() or showUnknown() report nothing.
//
// Unknown is the partially checked state; only the program sets it. A
// toggle from unknown ticks the box, so that the operator's clicks go
// between the two states a device can have.
class MouseUpCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit MouseUpCheckBox(QWidget* parent = nullptr);

    // Shows a tick that the program learned, without reporting it.
    void showChecked(bool checked);
    // Shows that the device has not said (or no longer says) what it has.
    void showUnknown();

signals:
    void mouseUp(Qt::MouseButton button);
    void toggledWithoutMouse();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void nextCheckState() override;

private:
    void show(Qt::CheckState state);
    void reportToggle();

    bool m_quiet = false; // the tick changes in the mouse's release or from the program
};
