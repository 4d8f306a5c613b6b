#include "platform/MaskedText.h"

#include <QAccessible>
#include <QLineEdit>
#include <QStyle>

namespace MaskedText {
namespace {

QAccessible::UpdateHandler next = nullptr;
void filter(QAccessibleEvent* event);

void handOn(QAccessibleEvent* event)
{
    if (next) {
        next(event);
        return;
    }
    // Nothing was installed before the filter: Qt's own delivery to the
    // platform's bridge takes the event while the filter steps aside. (That
    // delivery also updates a table's model on a table event, a second time
    // then; the window has no table.)
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&filter);
}

// The edit's text as the field shows it.
QString shown(const QLineEdit* field, const QString& text)
{
    if (field->echoMode() == QLineEdit::NoEcho) return {};
    const int mask = field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field);
    return QString(text.size(), mask > 0 ? QChar(mask) : QLatin1Char('*'));
}

void filter(QAccessibleEvent* event)
{
    const auto* field = qobject_cast<const QLineEdit*>(event->object());
    if (!field || field->echoMode() == QLineEdit::Normal) {
        handOn(event);
        return;
    }
    QObject* object = event->object();
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
        QAccessibleTextInsertEvent masked(object, e->changePosition(), shown(field, e->textInserted()));
        handOn(&masked);
        break;
    }
    case QAccessible::TextRemoved: {
        const auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
        QAccessibleTextRemoveEvent masked(object, e->changePosition(), shown(field, e->textRemoved()));
        handOn(&masked);
        break;
    }
    case QAccessible::TextUpdated: {
        const auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
        QAccessibleTextUpdateEvent masked(
            object, e->changePosition(), shown(field, e->textRemoved()), shown(field, e->textInserted()));
        handOn(&masked);
        break;
    }
    default: handOn(event); break;
    }
}

} // namespace

void hideFromAssistiveTechnology()
{
    QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(&filter);
    if (before != &filter) next = before;
}

} // namespace MaskedText
