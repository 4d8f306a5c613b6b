#include "platform/MouseUpCheckBox.h"

#include <QMouseEvent>

void MouseUpCheckBox::mouseReleaseEvent(QMouseEvent* event)
{
    QCheckBox::mouseReleaseEvent(event);
    emit mouseUp(event->button());
}
