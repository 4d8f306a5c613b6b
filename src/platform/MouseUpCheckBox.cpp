#include "platform/MouseUpCheckBox.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>

namespace {

// The box as assistive technology sees it: a check box with its state whose
// toggle and press actions both do what the space bar does, as Qt's own
// check box offers both. Qt's own toggle calls QAbstractButton::toggle(),
// which takes a partially checked box for ticked (and so asked the device
// for off where a click asks for on) and changes the box before the device
// has said anything.
class MouseUpCheckBoxAccessible : public QAccessibleWidget {
public:
    explicit MouseUpCheckBoxAccessible(QWidget* box)
        : QAccessibleWidget(box, QAccessible::CheckBox)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return box()->text().remove(QLatin1Char('&'));
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = box()->checkState() == Qt::Checked;
        s.checkStateMixed = box()->checkState() == Qt::PartiallyChecked;
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (widget()->isEnabled()) names = QStringList{toggleAction(), pressAction()} + names;
        return names;
    }

    void doAction(const QString& name) override
    {
        if (name != toggleAction() && name != pressAction())
            QAccessibleWidget::doAction(name);
        else if (widget()->isEnabled())
            box()->click();
    }

private:
    QCheckBox* box() const { return static_cast<QCheckBox*>(widget()); }
};

QAccessibleInterface* mouseUpCheckBoxFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("MouseUpCheckBox") && object && object->isWidgetType())
        return new MouseUpCheckBoxAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

MouseUpCheckBox::MouseUpCheckBox(QWidget* parent)
    : QCheckBox(parent)
{
    // Installing the same factory again is a no-op.
    QAccessible::installFactory(mouseUpCheckBoxFactory);
}

void MouseUpCheckBox::showChecked(bool checked)
{
    showState(checked ? Qt::Checked : Qt::Unchecked);
}

void MouseUpCheckBox::showUnknown()
{
    showState(Qt::PartiallyChecked);
}

void MouseUpCheckBox::showState(Qt::CheckState state)
{
    // setCheckState() repaints even when the state stays: at fast polling
    // most replies repeat what the box shows.
    if (state != checkState()) setCheckState(state);
}

void MouseUpCheckBox::mouseReleaseEvent(QMouseEvent* event)
{
    // A left click asks for the toggled state in here; mouseUp() reports it.
    m_asked = checkState();
    m_releasing = true;
    QCheckBox::mouseReleaseEvent(event);
    m_releasing = false;
    emit mouseUp(event->button());
}

void MouseUpCheckBox::nextCheckState()
{
    m_asked = checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    if (!m_releasing) emit toggledWithoutMouse();
}
