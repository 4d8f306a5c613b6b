#pragma once

#include <QCheckBox>

// A check box that reports the release of any mouse button over it, and
// tells which state that release asks for: a left click the toggled state,
// any other button the state shown.
//
// A toggle made without the mouse, by the space bar or by an assistive
// technology's toggle action, is reported too, once, by toggledWithoutMouse():
// an operator who cannot use a mouse must still be able to switch.
//
// The box itself never changes on a click or a toggle: it shows what the
// program learned (showChecked(), showUnknown()), and only asked() holds
// what was clicked. Unknown is the partially checked state; every toggle,
// whichever way it comes, asks for ticked from unknown and otherwise for
// the opposite of what the box shows, so that the operator's clicks go
// between the two states a device can have.
class MouseUpCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit MouseUpCheckBox(QWidget* parent = nullptr);

    // Shows a tick that the program learned, without reporting it.
    void showChecked(bool checked);
    // Shows that the device has not said (or no longer says) what it has.
    void showUnknown();

    // The state that the last release or toggle asked for.
    Qt::CheckState asked() const { return m_asked; }

signals:
    void mouseUp(Qt::MouseButton button);
    void toggledWithoutMouse();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void nextCheckState() override;

private:
    void showState(Qt::CheckState state);

    Qt::CheckState m_asked = Qt::PartiallyChecked;
    bool m_releasing = false; // inside the mouse's release: mouseUp() reports it
};
