#include "platform/ReadOnlyCheckBox.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// The box as assistive technology sees it: a check box with its state, read
// only, that offers no toggle action a screen reader would present in vain.
class ReadOnlyCheckBoxAccessible : public QAccessibleWidget {
public:
    explicit ReadOnlyCheckBoxAccessible(QWidget* box)
        : QAccessibleWidget(box, QAccessible::CheckBox)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<QCheckBox*>(widget())->text().remove(QLatin1Char('&'));
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        const Qt::CheckState shown = static_cast<QCheckBox*>(widget())->checkState();
        s.checkable = true;
        s.checked = shown == Qt::Checked;
        s.checkStateMixed = shown == Qt::PartiallyChecked;
        s.readOnly = true;
        return s;
    }
};

QAccessibleInterface* readOnlyCheckBoxFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("ReadOnlyCheckBox") && object && object->isWidgetType())
        return new ReadOnlyCheckBoxAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

ReadOnlyCheckBox::ReadOnlyCheckBox(QWidget* parent)
    : QCheckBox(parent)
{
    // Installing the same factory again is a no-op.
    QAccessible::installFactory(readOnlyCheckBoxFactory);
    // QAbstractButton::toggle() and setChecked() cannot be refused: should
    // anything call them, the shown state is put back at once.
    connect(this, &QCheckBox::stateChanged, this, &ReadOnlyCheckBox::keepShown);
}

void ReadOnlyCheckBox::showState(Qt::CheckState state)
{
    // setCheckState() repaints even when the state stays: at fast polling
    // most replies repeat what the box shows.
    m_shown = state;
    if (state != checkState()) setCheckState(state);
}

void ReadOnlyCheckBox::keepShown()
{
    if (checkState() != m_shown) setCheckState(m_shown);
}
