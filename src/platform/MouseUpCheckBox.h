#pragma once

#include <QCheckBox>

// A check box that reports the release of any mouse button over it, after
// the box has done its own work: a left click has already toggled the tick.
//
// A toggle made without the mouse, by the space bar or by an assistive
// technology's toggle action, is reported too, once, by toggledWithoutMouse():
// an operator who cannot use a mouse must still be able to switch. Ticks
// shown with showChecked() report nothing.
class MouseUpCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit MouseUpCheckBox(QWidget* parent = nullptr);

    // Shows a tick that the program learned, without reporting it.
    void showChecked(bool checked);

signals:
    void mouseUp(Qt::MouseButton button);
    void toggledWithoutMouse();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void reportToggle();

    bool m_quiet = false; // the tick changes in the mouse's release or from the program
};
