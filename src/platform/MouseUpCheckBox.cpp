#include "platform/MouseUpCheckBox.h"

#include <QMouseEvent>

MouseUpCheckBox::MouseUpCheckBox(QWidget* parent)
    : QCheckBox(parent)
{
    connect(this, &QAbstractButton::toggled, this, &MouseUpCheckBox::reportToggle);
}

void MouseUpCheckBox::showChecked(bool checked)
{
    m_quiet = true;
    setChecked(checked);
    m_quiet = false;
}

void MouseUpCheckBox::mouseReleaseEvent(QMouseEvent* event)
{
    // A left click toggles in here; mouseUp() reports it below.
    m_quiet = true;
    QCheckBox::mouseReleaseEvent(event);
    m_quiet = false;
    emit mouseUp(event->button());
}

void MouseUpCheckBox::reportToggle()
{
    if (!m_quiet) emit toggledWithoutMouse();
}
