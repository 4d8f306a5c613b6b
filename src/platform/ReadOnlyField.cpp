#include "platform/ReadOnlyField.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// The field as assistive technology sees it: its text, readable and
// selectable, and nothing that could change it. Qt's own interface of a
// line edit offers editing even when the field is read-only, and a screen
// reader's "set text" went through.
class ReadOnlyFieldAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ReadOnlyFieldAccessible(QWidget* field)
        : QAccessibleWidget(field, QAccessible::EditableText)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value) return field()->text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.editable = false;
        s.selectableText = true;
        return s;
    }

    void selection(int index, int* start, int* end) const override
    {
        const bool any = index == 0 && field()->hasSelectedText();
        *start = any ? field()->selectionStart() : 0;
        *end = any ? field()->selectionEnd() : 0;
    }
    int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { field()->deselect(); }
    void setSelection(int, int start, int end) override { field()->setSelection(start, end - start); }
    int cursorPosition() const override { return field()->cursorPosition(); }
    void setCursorPosition(int position) override { field()->setCursorPosition(position); }
    QString text(int start, int end) const override { return field()->text().mid(start, end - start); }
    int characterCount() const override { return int(field()->text().size()); }
    QRect characterRect(int offset) const override { return field()->characterRect(offset); }
    int offsetAtPoint(const QPoint& point) const override
    {
        return field()->cursorPositionAt(field()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int) override { field()->setCursorPosition(start); }
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return {};
    }

private:
    ReadOnlyField* field() const { return static_cast<ReadOnlyField*>(widget()); }
};

QAccessibleInterface* readOnlyFieldFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("ReadOnlyField") && object && object->isWidgetType())
        return new ReadOnlyFieldAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

ReadOnlyField::ReadOnlyField(QWidget* parent)
    : QLineEdit(parent)
{
    // Installing the same factory again is a no-op.
    QAccessible::installFactory(readOnlyFieldFactory);
    setReadOnly(true);
    setAcceptDrops(false);
    // QLineEdit's public slots (insert(), paste(), undo(), ...) cannot be
    // refused: should anything call them, the shown text is put back at
    // once.
    connect(this, &QLineEdit::textChanged, this, &ReadOnlyField::keepShown);
}

void ReadOnlyField::showText(const QString& text)
{
    m_shown = text;
    if (QLineEdit::text() != text) setText(text);
}

void ReadOnlyField::keepShown()
{
    if (m_shown && text() != *m_shown) setText(*m_shown);
}

QRect ReadOnlyField::characterRect(int offset) const
{
    const QString shown = text();
    if (offset < 0 || offset >= shown.size()) return {};
    // The cursor's place tells how far the text is scrolled.
    const QFontMetrics metrics(font());
    const int x = cursorRect().center().x() - metrics.horizontalAdvance(shown.left(cursorPosition()))
        + metrics.horizontalAdvance(shown.left(offset));
    const QRect r(x, cursorRect().top(), metrics.horizontalAdvance(shown.at(offset)), metrics.height());
    return QRect(mapToGlobal(r.topLeft()), r.size());
}
