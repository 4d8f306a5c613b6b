#include "platform/ReadOnlyCheckBox.h"

ReadOnlyCheckBox::ReadOnlyCheckBox(QWidget* parent)
    : QCheckBox(parent)
{
    // An assistive technology toggles through setChecked(), which no
    // override can refuse: the shown state is put back at once.
    connect(this, &QCheckBox::stateChanged, this, &ReadOnlyCheckBox::keepShown);
}

void ReadOnlyCheckBox::showState(Qt::CheckState state)
{
    m_shown = state;
    setCheckState(state);
}

void ReadOnlyCheckBox::keepShown()
{
    if (checkState() != m_shown) setCheckState(m_shown);
}
