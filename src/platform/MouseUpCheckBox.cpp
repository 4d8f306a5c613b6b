#include "platform/MouseUpCheckBox.h"

#include <QMouseEvent>

MouseUpCheckBox::MouseUpCheckBox(QWidget* parent)
    : QCheckBox(parent)
{
    // The state, not the tick: from unknown to ticked the tick stays set.
    connect(this, &QCheckBox::stateChanged, this, &MouseUpCheckBox::reportToggle);
}

void MouseUpCheckBox::showChecked(bool checked)
{
    show(checked ? Qt::Checked : Qt::Unchecked);
}

void MouseUpCheckBox::showUnknown()
{
    show(Qt::PartiallyChecked);
}

void MouseUpCheckBox::show(Qt::CheckState state)
{
    // setCheckState() repaints even when the state stays: at fast polling
    // most replies repeat what the box shows.
    if (state == checkState()) return;
    m_quiet = true;
    setCheckState(state);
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

void MouseUpCheckBox::nextCheckState()
{
    setCheckState(checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void MouseUpCheckBox::reportToggle()
{
    if (!m_quiet) emit toggledWithoutMouse();
}
