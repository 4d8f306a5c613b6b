#pragma once

#include <QCheckBox>

// A check box that reports the release of any mouse button over it, after
// the box has done its own work: a left click has already toggled the tick.
// Ticks set from code or toggled by the keyboard report nothing.
class MouseUpCheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;

signals:
    void mouseUp(Qt::MouseButton button);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};
