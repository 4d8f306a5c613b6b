#include "platform/StatusBar.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// The status text as assistive technology sees it: a notification whose
// name is the text shown.
class StatusTextAccessible : public QAccessibleWidget {
public:
    explicit StatusTextAccessible(QWidget* label)
        : QAccessibleWidget(label, QAccessible::Notification)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* statusTextFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("StatusText") && object && object->isWidgetType())
        return new StatusTextAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

StatusBar::StatusBar(QWidget* parent)
    : QStatusBar(parent)
    , m_text(new StatusText(this))
{
    // Installing the same factory again is a no-op.
    QAccessible::installFactory(statusTextFactory);
    m_text->setObjectName(QStringLiteral("SimpleText"));
    m_text->setTextFormat(Qt::PlainText);
    // The bar carries the fixed name; the label has none, so that it reads as
    // its text, and QLabel reports each new text as a change of its name.
    setAccessibleName(QStringLiteral("Status"));
    addWidget(m_text, 1);
    setSizeGripEnabled(true);
}

void StatusBar::setSimpleText(const QString& text)
{
    m_text->setText(text);
    // Before the window is first shown there is no one to tell.
    if (m_announcing || !m_text->isVisible()) return;
    m_announcing = true;
    QMetaObject::invokeMethod(this, &StatusBar::announce, Qt::QueuedConnection);
}

void StatusBar::announce()
{
    m_announcing = false;
    // A text that repeats (a second failed attempt) is announced again.
    QAccessibleEvent shown(m_text, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}
